#pragma once
// The client of a workspace's helper API ("{workspace}/v1/helpers"): pairing, the helper's own
// record, the manifest and app pictures, update offers, the job queue and the agents switch. Every
// call blocks its caller's thread and comes back with a value; nothing here retries.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/src/home/version.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace palvenor::helper {

// Time limits of the client; tests shorten them.
struct ApiLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds request{45'000};   // sending the request and receiving the answer's head
    std::chrono::milliseconds body{45'000};      // reading the answer's body
    std::chrono::milliseconds agents_switch{30'000};  // put_agents: the request, and an error body
};

// A failed helper-API call.
struct ApiError {
    enum class Kind {
        Removed,      // HTTP 401: the workspace no longer knows this helper
        Answered,     // another status outside 200-299 (`status` holds it)
        Unreachable,  // no answer, an unreadable answer, or a success answer that is not JSON
    };
    Kind kind = Kind::Unreachable;
    std::string text;
    std::uint16_t status = 0;   // for Answered

    static ApiError removed(std::string text) { return {Kind::Removed, std::move(text), 401}; }
    static ApiError answered(std::uint16_t status, std::string text) { return {Kind::Answered, std::move(text), status}; }
    static ApiError unreachable(std::string text) { return {Kind::Unreachable, std::move(text), 0}; }
};

// "the workspace answered 404: ...", "could not reach the workspace: ...", or a Removed text alone.
std::string api_error_text(ApiError const& error);

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The first `limit` - 1 Unicode scalar values and "…" when the text has more than `limit` of them.
std::string shorten_text(std::string_view text, std::size_t limit);

// One look at a pairing.
struct PairingPoll {
    enum class State { Pending, Approved, Expired };
    State state = State::Pending;
    json::Value helper;   // Approved: the helper record (null when the answer had none)
};

// The answer of GET /self.
struct SelfAnswer {
    json::Value helper;
    json::Value roots;
    json::Value apps;
};

// The answer of a long poll for the next job.
struct JobOffer {
    enum class Kind { Nothing, Job, Recheck };
    Kind kind = Kind::Nothing;
    json::Value job;      // Kind::Job: the job object
};

// A claimed job: the claim answer's `job` object with `run_token` (when the answer has one as text)
// and `roots` (null when absent) written into it.
struct JobRecord {
    json::Value job;

    std::string id() const;          // text members: empty when absent or not text
    std::string title() const;
    std::string action() const;
    std::string run_token() const;
    json::Value inputs() const;      // JSON null when absent
    json::Value context() const;
    json::Value roots() const;
};

// What a job came to: outputs (finished "done") or an error text (finished "failed").
using JobResult = std::expected<json::Value, Error>;

class ApiClient {
public:
    // `workspace` is the normalised address ("https://team.example.com").
    ApiClient(std::string workspace, std::string secret, platform::HttpClient http);

    std::string const& base() const { return m_base; }

    // POST /pair (no Authorization): the pairing answer.
    ApiResult<json::Value> start_pairing(json::Value const& request) const;
    // GET /pair/{id}; 410 is Expired.
    ApiResult<PairingPoll> get_pairing(std::string_view pairing_id) const;
    // A call given a stop ends once the stop is raised (Unreachable, "the call was stopped").
    ApiResult<SelfAnswer> get_self(platform::HttpStop const* stop = nullptr) const;
    // get_self keeping only `helper`.
    ApiResult<json::Value> fetch_self() const;
    // PATCH /self {"name"}: the answer's `helper` (null when absent).
    ApiResult<json::Value> rename_self(std::string_view name) const;
    ApiResult<void> delete_self() const;
    ApiResult<json::Value> put_manifest(json::Value const& manifest) const;
    // PUT /self/icons/{id}; any status counts as done.
    ApiResult<void> put_icon(std::string_view app_id, std::string_view png) const;
    // GET /self/update?kind=...: the offer, or nullopt for 204 (no offer).
    ApiResult<std::optional<json::Value>> get_update(std::string_view kind) const;
    // GET /self/jobs/next?wait=n (n at most 25).
    ApiResult<JobOffer> next_job(int wait_seconds, platform::HttpStop const* stop = nullptr) const;
    // POST /self/jobs/{id}/claim: the job, or nullopt when it was lost (404 or 409).
    ApiResult<std::optional<JobRecord>> claim_job(std::string_view job_id) const;
    ApiResult<void> report_progress(std::string_view job_id, std::optional<double> progress,
                                    std::string_view message) const;
    ApiResult<void> finish_job(std::string_view job_id, JobResult const& result) const;

private:
    struct Call;
    ApiResult<platform::HttpResponse> call(Call const& c) const;

    std::string m_base;
    std::string m_secret;
    std::shared_ptr<platform::HttpClient const> m_http;
};

// Makes the client of one workspace; fails only when the HTTP client cannot be made.
std::expected<ApiClient, Error> api_client(std::string_view workspace, std::string_view secret,
                                           ApiLimits const& limits = {});

// "Run my agents here" on or off for this helper: PUT {workspace}/v1/helpers/self/agents with a
// one-call client. `workspace` is the pairing's address as it stands in its configuration. On success
// the agent supervisor is asked to read the switch again.
std::expected<void, Error> put_agents(std::string_view workspace, std::string_view secret, bool on,
                                      ApiLimits const& limits = {});

}  // namespace palvenor::helper
