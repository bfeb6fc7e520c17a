#pragma once
// A fake Palvenor workspace on 127.0.0.1 (an ephemeral port) that speaks the helper API under
// "/v1/helpers": pairing with approval and expiry, the helper's own record, manifest and app
// pictures, update offers, a job queue with long polls, claims, progress and finishes, the agents
// switch and agent sessions. Tests script any answer (status, body, delay, a dropped connection),
// read the log of every request, and may mount further routes on the same server.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/json.h"
#include "test_support/serving.h"

namespace palvenor::fakes {

using json::Value;

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string path;     // percent-decoded
    std::string target;   // as sent: path and query, not decoded
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // The first header of that name (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view name) const;
    Value json() const;   // the body as JSON (discarded value when it is not JSON)
};

// An answer a test puts in place of the fake's own.
struct Scripted {
    int status = 200;
    std::string body;                        // sent as it is
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};      // wait before answering
    bool drop = false;                       // send a head announcing a body, then close the connection

    static Scripted json(int status, Value const& body) { return {.status = status, .body = body.dump()}; }
    static Scripted detail(int status, std::string const& text) {
        return json(status, Value{{"detail", text}});
    }
};

class FakeWorkspace {
public:
    static constexpr char const* kBase = "/v1/helpers";

    // Listens on 127.0.0.1 at `port` (0: a free port the system picks).
    explicit FakeWorkspace(int port = 0);
    ~FakeWorkspace();
    FakeWorkspace(FakeWorkspace const&) = delete;
    FakeWorkspace& operator=(FakeWorkspace const&) = delete;

    // "http://127.0.0.1:{port}"
    std::string address() const;
    int port() const { return m_port; }
    // The server itself, for further routes (add them through `route` to have them logged and
    // scriptable).
    httplib::Server& server() { return m_server; }
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;
    void route(std::string const& method, std::string const& pattern, Handler handler);

    // Scripts the next `times` answers (-1: every one) to `method` on the decoded `path` (the full
    // path, such as "/v1/helpers/self"). Scripts for one path are used in the order given.
    void script(std::string const& method, std::string const& path, Scripted answer, int times = 1);
    void clear_scripts();
    // While held, requests to `path` (the full decoded path, as for `script`) are logged and then
    // wait, unanswered, until it is let go (or the fake stops; at most two minutes).
    void hold(std::string const& path, bool held);

    // The request log.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string const& method, std::string const& path) const;
    // Waits until at least `count` requests of that method and path arrived; false after `limit`.
    bool wait_for_requests(std::string const& method, std::string const& path, std::size_t count,
                           std::chrono::milliseconds limit) const;
    // Waits until `done` (called under the fake's lock) is true; false after `limit`.
    bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit) const;

    // Pairing. Codes are "CODE-1", "CODE-2" ...; ids "pairing-1" ...; approved helpers "helper-1" ...
    struct Pairing {
        std::string id;
        std::string code;
        Value request;               // the pairing request as received
        enum class State { Pending, Approved, Expired } state = State::Pending;
        std::string helper_id;       // once approved
    };
    std::vector<Pairing> pairings() const;
    // Approves a pending pairing (the last one when `id` is empty) with `mode` ("personal" or
    // "shared"; empty: the mode the request asked for). Answers the new helper's id.
    std::string approve_pairing(std::string const& id = {}, std::string const& mode = {});
    void expire_pairing(std::string const& id = {});
    // Approve every pairing as soon as it is asked for (the mode as for approve_pairing).
    void set_auto_approve(bool on, std::string const& mode = {});
    // The owner's name that pairings approved from now on carry ("owner_name"; none when empty).
    void set_owner_name(std::string name);

    // Helpers this workspace knows. `add_helper` makes one for an existing secret (as if paired
    // earlier) and answers its id.
    std::string add_helper(std::string const& secret, std::string const& name = "Test computer",
                           std::string const& mode = "personal");
    std::optional<Value> helper(std::string const& id) const;   // the record: id, name, mode, ...
    void remove_helper(std::string const& id);                  // its calls answer 401 from now on
    void set_roots(Value roots);     // `roots` of the self answer (and of claims)
    void set_apps(Value apps);       // `apps` of the self answer

    // Manifest and pictures.
    std::optional<Value> manifest() const;                 // the last one put
    std::size_t manifest_count() const;
    void set_missing_icons(Value ids);                     // `missing_icons` of the manifest answer
    std::map<std::string, std::string> icons() const;      // id -> bytes

    // Update offers per kind ("app", "binary"); none: 204.
    void set_update(std::string const& kind, std::optional<Value> offer);

    // Jobs. A job needs an "id" member; it waits in the queue until a long poll offers it.
    void add_job(Value job);
    // A job that a helper claimed earlier: known, never offered.
    void add_taken_job(Value job);
    void set_recheck();                                    // the next poll answers recheck
    // Caps every long poll's hold (the helper asks for up to 25 s).
    void set_poll_hold(std::chrono::milliseconds cap);
    bool job_claimed(std::string const& id) const;
    std::vector<Value> job_progress(std::string const& id) const;   // progress bodies
    std::optional<Value> job_finish(std::string const& id) const;   // the finish body
    std::size_t finish_count(std::string const& id) const;          // finishes taken in (not scripted ones)
    std::optional<Value> wait_for_finish(std::string const& id, std::chrono::milliseconds limit) const;
    void end_job(std::string const& id);                   // progress and finish answer 409 from now on

    // Agents switch and agent sessions.
    std::optional<bool> agents_on() const;
    void set_session(Value answer);                        // the answer of POST /self/session

    // Agents: the helper's "agents" member (any JSON; the next poll answers recheck), its
    // "agent_settings", and the answer's own "gemini_key" (none: left out). POST /self/session
    // answers 403 with the code "agents_off" unless the helper's "agents" is true, else the
    // minter's answer (set_session's while there is none).
    void set_helper_agents(std::string const& id, Value on);
    void set_agent_settings(std::string const& id, Value settings);
    void set_gemini_key(std::optional<Value> key);
    void set_session_minter(std::function<Value(std::string const& helper_id)> minter);

    // The lower-case hexadecimal SHA-256 of a secret, as pairing requests carry it.
    static std::string secret_hash(std::string const& secret);

private:
    struct Script {
        Scripted answer;
        int times;
    };
    struct Job {
        Value job;
        bool claimed = false;
        bool ended = false;
        std::vector<Value> progress;
        std::optional<Value> finish;
        std::size_t finishes = 0;
    };

    void install_routes();
    void record(httplib::Request const& req);
    bool apply_script(httplib::Request const& req, httplib::Response& res);
    void answer(httplib::Response& res, int status, Value const& body) const;
    // The helper named by the request's Authorization header, or nullopt (the 401 is then written).
    std::optional<std::string> authorize(httplib::Request const& req, httplib::Response& res);
    Value self_record(std::string const& id) const;
    Pairing* find_pairing(std::string const& id);
    std::string approve_locked(Pairing& p, std::string const& mode);

    httplib::Server m_server;
    test::ServingThread m_serving;
    int m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<RecordedRequest> m_log;
    std::map<std::pair<std::string, std::string>, std::deque<Script>> m_scripts;
    std::set<std::string> m_held;

    std::vector<Pairing> m_pairings;
    bool m_auto_approve = false;
    std::string m_auto_mode;
    std::string m_owner_name;
    // Helpers count as online while they wait for a job and for a while after their last look.
    std::map<std::string, std::chrono::steady_clock::time_point> m_last_look;  // id -> last job look
    std::map<std::string, int> m_looking;                                       // id -> looks in progress
    std::map<std::string, Value> m_helpers;                 // id -> record
    std::map<std::string, std::string> m_helper_by_hash;    // secret hash -> id
    std::map<std::string, bool> m_removed;                  // id -> removed
    int m_next_helper = 1;
    Value m_roots = Value::array();
    Value m_apps = Value::array();

    std::optional<Value> m_manifest;
    std::size_t m_manifest_count = 0;
    Value m_missing_icons = Value::array();
    std::map<std::string, std::string> m_icons;
    std::map<std::string, Value> m_updates;

    std::deque<std::string> m_queue;                        // ids of unoffered jobs
    std::map<std::string, Job> m_jobs;
    bool m_recheck = false;
    std::optional<std::chrono::milliseconds> m_poll_cap;

    std::optional<bool> m_agents_on;
    Value m_session = Value{{"token", "session-token"}, {"user", "user-1"}};

    // Agents.
    std::optional<Value> m_gemini_key;
    std::function<Value(std::string const&)> m_session_minter;
};

}  // namespace palvenor::fakes
