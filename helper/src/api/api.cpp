/*
 * Sends a workspace's helper API requests over HTTP and turns the answers into JSON values, small
 * records or an ApiError. Each ApiClient method describes its request as a Call; call() adds the
 * base address and the secret and sends it, and send_json then judges the status before it parses
 * the body. Statuses with a meaning of their own (204, 404, 409, 410) have to be looked at before
 * send_json, which would make an error of them. put_agents stands apart: it makes its own HTTP
 * client for one request and words its own errors.
 */
#include "helper/src/api/api.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "helper/src/home/registries.h"
#include "platform/text.h"
#include "workspace-paths/url.h"

namespace palvenor::helper {

namespace {

// Compact JSON; text that is not UTF-8 is written with replacement characters rather than failing.
std::string compact(json::Value const& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Parses a whole answer body; the error text describes the fault.
std::expected<json::Value, Error> parse_body(std::string_view body) {
    auto value = json::read_strict(body);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// One path segment: everything but the unreserved characters percent-encoded, and a segment of
// dots encoded too, so that no text can climb out of its place in the path.
std::string path_segment(std::string_view text) {
    // Dots stay plain inside a longer text, so "v1.2" is unchanged, while ".." becomes "%2E%2E"
    // and "a/b" becomes "a%2Fb".
    bool const dots = text == "." || text == "..";
    std::string out;
    // Taken as unsigned char so that bytes above 0x7F print as two hex digits: "é" becomes
    // "%C3%A9".
    for (unsigned char c : text) {
        if (is_unreserved(c) && !(dots && c == '.'))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Picks the most telling text the answer offers: `detail` when it is a string, else the `message`
// inside `detail`, else "HTTP {status}". A 404 with {"detail":{"message":"gone"}} gives Answered,
// 404, "gone"; a 502 with an HTML page keeps "HTTP 502".
ApiError api_error(platform::HttpResponse const& answer) {
    auto const status = static_cast<std::uint16_t>(answer.status);
    std::string text = fmt::format("HTTP {}", status);
    if (auto value = parse_body(answer.body)) {
        auto detail = json::member_or_null(*value, "detail");
        if (detail.is_string()) {
            text = detail.get<std::string>();
        } else if (!detail.is_null()) {
            auto message = json::member_or_null(detail, "message");
            if (message.is_string()) text = message.get<std::string>();
        }
    }
    // Decided by the status alone, whatever the body holds, so callers can tell a removed helper
    // from other refusals by the kind.
    if (status == 401) return ApiError::removed(std::move(text));
    return ApiError::answered(status, std::move(text));
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The status comes first so that a refusal is reported with its own detail and not as a body that
// failed to parse. A success with an empty body is an error here, which is why callers that expect
// 204 check for it beforehand.
ApiResult<json::Value> send_json(platform::HttpResponse const& answer) {
    if (!is_success(answer.status)) return std::unexpected(api_error(answer));
    auto value = parse_body(answer.body);
    if (!value) return std::unexpected(ApiError::unreachable(fmt::format("the answer was not JSON: {}", value.error().text)));
    return std::move(*value);
}

platform::HttpClientOptions client_options(ApiLimits const& limits) {
    return {.user_agent = std::string(kUserAgent),
            .connect_timeout = limits.connect,
            .head_timeout = limits.request,
            .body_timeout = limits.body,
            .idle_timeout = std::nullopt,
            .redirects = platform::Redirects::Follow,
            .max_redirects = 10};
}

}  // namespace

std::string api_error_text(ApiError const& error) {
    switch (error.kind) {
    case ApiError::Kind::Removed: return error.text;
    case ApiError::Kind::Answered: return fmt::format("the workspace answered {}: {}", error.status, error.text);
    case ApiError::Kind::Unreachable: return fmt::format("could not reach the workspace: {}", error.text);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new Kind is not handled.
    return error.text;
}

// Counts Unicode scalar values, not bytes, so a multi-byte character is never split. With a limit
// of 4, "abcd" comes back whole and "abcdef" becomes "abc…".
std::string shorten_text(std::string_view text, std::size_t limit) {
    if (text::scalar_count(text) <= limit) return std::string(text);
    // Handled before the cut because `limit - 1` would wrap round to the largest size_t.
    if (limit == 0) return "…";
    std::string out(text::cut_scalars(text, limit - 1));
    out += "…";
    return out;
}

std::string JobRecord::id() const { return json::string_or_empty(job, "id"); }
std::string JobRecord::title() const { return json::string_or_empty(job, "title"); }
std::string JobRecord::action() const { return json::string_or_empty(job, "action"); }
// claim_job writes `run_token` and `roots` into the job; in the claim's answer they stand beside
// the job object, not in it.
std::string JobRecord::run_token() const { return json::string_or_empty(job, "run_token"); }
json::Value JobRecord::inputs() const { return json::member_or_null(job, "inputs"); }
json::Value JobRecord::context() const { return json::member_or_null(job, "context"); }
json::Value JobRecord::roots() const { return json::member_or_null(job, "roots"); }

// One request before it is sent. Several methods fill it by position, so a change in the order of
// the fields changes what those calls mean. `path` is appended to the base as it is: it starts
// with a slash and any outside text in it must already be encoded.
struct ApiClient::Call {
    char const* method;
    std::string path;
    std::optional<std::string> body;
    // Null sends no Content-Type header.
    char const* content_type = nullptr;
    bool auth = true;
    // Borrowed, so it has to outlive the call; null means that only the time limits can end the
    // request.
    platform::HttpStop const* stop = nullptr;
};

// The address must not end in a slash, or every URL would hold "//v1/helpers". The HTTP client
// sits behind a shared pointer, so copies of an ApiClient use the same one.
ApiClient::ApiClient(std::string workspace, std::string secret, platform::HttpClient http)
    : m_base(std::move(workspace) + "/v1/helpers"),
      m_secret(std::move(secret)),
      m_http(std::make_shared<platform::HttpClient const>(std::move(http))) {}

// Returns an answer of any status; judging it is left to the caller. Errors from here are always
// Unreachable: either nothing came back or the body went over the cap.
ApiResult<platform::HttpResponse> ApiClient::call(Call const& c) const {
    platform::HttpRequest request{.method = c.method, .url = m_base + c.path, .headers = {}, .body = c.body};
    if (c.content_type) request.headers.push_back({"Content-Type", c.content_type});
    if (c.auth) request.headers.push_back({"Authorization", "Helper " + m_secret});
    request.max_body = platform::kWorkspaceAnswerCap;
    request.stop = c.stop;
    auto answer = m_http->send(request);
    if (!answer) return std::unexpected(ApiError::unreachable(answer.error().text));
    // A cut body is refused whatever its status, since its end is lost and it could not be parsed
    // as a whole.
    if (answer->truncated) return std::unexpected(ApiError::unreachable(platform::answer_too_large_text(request.url)));
    return std::move(*answer);
}

// The one call that goes out without the Authorization header, by the last `false`.
ApiResult<json::Value> ApiClient::start_pairing(json::Value const& pairing_request) const {
    auto answer = TRY(call({"POST", "/pair", compact(pairing_request), "application/json", false}));
    return send_json(answer);
}

ApiResult<PairingPoll> ApiClient::get_pairing(std::string_view pairing_id) const {
    auto answer = TRY(call({"GET", "/pair/" + path_segment(pairing_id), std::nullopt}));
    if (answer.status == 410) return PairingPoll{PairingPoll::State::Expired, nullptr};
    auto value = TRY(send_json(answer));
    // Only the text "approved" counts. Any other status text, or none, in a success answer reads
    // as Pending; a refusal other than 410 comes back as an error from send_json.
    if (json::string_or_empty(value, "status") == "approved" &&
        json::member_or_null(value, "status").is_string())
        return PairingPoll{PairingPoll::State::Approved, json::member_or_null(value, "helper")};
    return PairingPoll{PairingPoll::State::Pending, nullptr};
}

ApiResult<SelfAnswer> ApiClient::get_self(platform::HttpStop const* stop) const {
    auto answer = TRY(call({.method = "GET", .path = "/self", .body = std::nullopt, .stop = stop}));
    auto value = TRY(send_json(answer));
    return SelfAnswer{json::member_or_null(value, "helper"), json::member_or_null(value, "roots"),
                      json::member_or_null(value, "apps")};
}

// Passes no stop, so the call can be ended only by its time limits.
ApiResult<json::Value> ApiClient::fetch_self() const {
    auto self = TRY(get_self());
    return std::move(self.helper);
}

ApiResult<json::Value> ApiClient::rename_self(std::string_view name) const {
    json::Value body = json::Value::object();
    body["name"] = std::string(name);
    auto answer = TRY(call({"PATCH", "/self", compact(body), "application/json"}));
    auto value = TRY(send_json(answer));
    return json::member_or_null(value, "helper");
}

ApiResult<void> ApiClient::delete_self() const {
    auto answer = TRY(call({"DELETE", "/self", std::nullopt}));
    // The body of a success is not parsed, so an empty answer is fine here.
    if (!is_success(answer.status)) return std::unexpected(api_error(answer));
    return {};
}

ApiResult<json::Value> ApiClient::put_manifest(json::Value const& manifest) const {
    auto answer = TRY(call({"PUT", "/self/manifest", compact(manifest), "application/json"}));
    return send_json(answer);
}

ApiResult<void> ApiClient::put_icon(std::string_view app_id, std::string_view png) const {
    // TRY passes on only what call() reports, so not even a 401 gives Removed here.
    TRY(call({"PUT", "/self/icons/" + path_segment(app_id), std::string(png), "image/png"}));
    return {};
}

ApiResult<std::optional<json::Value>> ApiClient::get_update(std::string_view kind) const {
    // A query value needs form encoding rather than path_segment: a blank becomes "+" here and
    // "%20" there.
    auto const query = paths::serialize_form_urlencoded({{"kind", std::string(kind)}});
    auto answer = TRY(call({"GET", "/self/update?" + query, std::nullopt}));
    if (answer.status == 204) return std::optional<json::Value>();
    auto value = TRY(send_json(answer));
    return std::optional<json::Value>(std::move(value));
}

ApiResult<JobOffer> ApiClient::next_job(int wait_seconds, platform::HttpStop const* stop) const {
    // 60 becomes 25 and -3 becomes 0. The wait has to stay well below the client's limit for the
    // answer's head (45 seconds by default), or a quiet queue would look like a workspace that
    // cannot be reached.
    int const wait = std::clamp(wait_seconds, 0, 25);
    auto answer =
        TRY(call({.method = "GET", .path = fmt::format("/self/jobs/next?wait={}", wait), .body = std::nullopt, .stop = stop}));
    if (answer.status == 204) return JobOffer{};
    auto value = TRY(send_json(answer));
    auto job = json::member_or_null(value, "job");
    // A job wins when the answer holds both a job and a recheck.
    if (job.is_object()) return JobOffer{JobOffer::Kind::Job, std::move(job)};
    auto recheck = json::member_or_null(value, "recheck");
    // The type is tested first because get<bool>() throws on anything but a boolean. A 1 or "true"
    // therefore counts as no recheck.
    if (recheck.is_boolean() && recheck.get<bool>()) return JobOffer{JobOffer::Kind::Recheck, nullptr};
    return JobOffer{};
}

ApiResult<std::optional<JobRecord>> ApiClient::claim_job(std::string_view job_id) const {
    auto answer = TRY(call({"POST", "/self/jobs/" + path_segment(job_id) + "/claim", std::nullopt}));
    // Not an error: the job is no longer there to be claimed, and the caller gets nullopt.
    if (answer.status == 404 || answer.status == 409) return std::optional<JobRecord>();
    auto value = TRY(send_json(answer));
    auto job = json::member_or_null(value, "job");
    // A missing job becomes an empty object, so that the token and the roots still have a place;
    // its id() is then empty.
    if (job.is_null()) job = json::Value::object();
    // Writing a member into a text or an array would throw, so other types are turned away before
    // the lines below.
    if (!job.is_object())
        return std::unexpected(ApiError::unreachable("the claim's answer holds no job object"));
    auto token = json::member_or_null(value, "run_token");
    // Without a text token in the answer, whatever `run_token` the job object itself holds stays
    // as it is. `roots` is overwritten in any case, with null when absent.
    if (token.is_string()) job["run_token"] = std::move(token);
    job["roots"] = json::member_or_null(value, "roots");
    return std::optional<JobRecord>(JobRecord{std::move(job)});
}

ApiResult<void> ApiClient::report_progress(std::string_view job_id, std::optional<double> progress,
                                           std::string_view message) const {
    json::Value body = json::Value::object();
    body["message"] = std::string(message);
    // Three forms: no value leaves `progress` out, a finite one is sent as it is, and NaN or
    // infinity is sent as null because JSON has no number for them.
    if (progress) {
        if (std::isfinite(*progress))
            body["progress"] = *progress;
        else
            body["progress"] = nullptr;
    }
    auto answer = TRY(call({"POST", "/self/jobs/" + path_segment(job_id) + "/progress", compact(body), "application/json"}));
    // The value is dropped, but the answer must still be a success with a JSON body for the report
    // to count as delivered.
    TRY(send_json(answer));
    return {};
}

ApiResult<void> ApiClient::finish_job(std::string_view job_id, JobResult const& result) const {
    json::Value body = json::Value::object();
    if (result) {
        body["status"] = "done";
        body["outputs"] = *result;
    } else {
        body["status"] = "failed";
        // An error text of more than 1000 characters is sent as its first 999 and "…"; outputs are
        // sent whole.
        body["error"] = shorten_text(result.error().text, 1000);
    }
    auto answer = TRY(call({"POST", "/self/jobs/" + path_segment(job_id) + "/finish", compact(body), "application/json"}));
    TRY(send_json(answer));
    return {};
}

std::expected<ApiClient, Error> api_client(std::string_view workspace, std::string_view secret, ApiLimits const& limits) {
    auto http = TRY(platform::HttpClient::create(client_options(limits)));
    return ApiClient(std::string(workspace), std::string(secret), std::move(http));
}

std::expected<void, Error> put_agents(std::string_view workspace, std::string_view secret, bool on,
                                      ApiLimits const& limits) {
    std::string_view trimmed = workspace;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto http = platform::HttpClient::create({.user_agent = {},
                                              .connect_timeout = std::nullopt,
                                              .head_timeout = limits.agents_switch,
                                              .body_timeout = limits.agents_switch,
                                              .idle_timeout = std::nullopt,
                                              .redirects = platform::Redirects::Follow,
                                              .max_redirects = 10});
    if (!http) return fail(fmt::format("could not reach the workspace: {}", http.error().text));
    json::Value body = json::Value::object();
    body["on"] = on;
    platform::HttpRequest request{.method = "PUT",
                                  .url = fmt::format("{}/v1/helpers/self/agents", trimmed),
                                  .headers = {{"Content-Type", "application/json"},
                                              {"Authorization", fmt::format("Helper {}", secret)}},
                                  .body = compact(body)};
    request.max_body = platform::kWorkspaceAnswerCap;
    auto answer = http->send(request);
    if (!answer) return fail(fmt::format("could not reach the workspace: {}", answer.error().text));
    if (answer->truncated)
        return fail(fmt::format("could not reach the workspace: {}", platform::answer_too_large_text(request.url)));
    if (is_success(answer->status)) {
        // Asked only after the workspace has accepted the switch, and with the address as it was
        // passed in, not the trimmed one, so that it still matches the configuration.
        request_agents_refresh(workspace);
        return {};
    }
    // A body that is not JSON becomes null, which has no message, so the status text below is
    // used.
    json::Value value = parse_body(answer->body).value_or(nullptr);
    auto message = json::member_or_null(json::member_or_null(value, "detail"), "message");
    if (message.is_string()) return fail(message.get<std::string>());
    return fail(fmt::format("the workspace answered {}", platform::http_status_text(answer->status)));
}

}  // namespace palvenor::helper
