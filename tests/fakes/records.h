#pragma once
// A fake of the workspace's records API in the dialect of the PocketBase web API: collections (list
// with page, perPage, skipTotal, filter, sort, fields and expand; get, create, update, delete),
// "/api/batch", "/api/realtime" (server-sent events: PB_CONNECT with the client id, subscriptions by
// POST, record events), user tokens with an expiry, and the agent endpoints under "/v1/" and
// "/api/user/" (answered by script). Every request is logged (method, raw path, raw query, headers,
// body) so tests can check what went over the wire byte by byte.
//
// Mount it on an existing server (after the helper API, whose routes then win) or start it alone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/json.h"
#include "test_support/serving.h"

namespace palvenor::fakes {

// Unpadded base64url, as a user token carries its parts.
std::string base64url(std::string_view bytes);

struct LoggedRequest {
    std::string method;
    std::string path;   // as sent, still percent-encoded, without the query
    std::string query;  // as sent, without the "?"
    httplib::Headers headers;
    std::string body;
    std::string header(std::string const& name) const;
    std::chrono::steady_clock::time_point at{};  // when it came (for tests of retry delays)
    std::string answer;  // a record's GET: the body it was answered with (what the reader saw)
    std::uint64_t number = 0;  // in the order the requests came, from the server's start
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the head is sent
    bool cut = false;                    // announce a longer body, send `body`, then close
};

class RecordsApi {
public:
    RecordsApi();
    ~RecordsApi();
    RecordsApi(RecordsApi const&) = delete;
    RecordsApi& operator=(RecordsApi const&) = delete;

    // Adds the routes to `server` (which must outlive this object or be stopped first).
    void mount(httplib::Server& server);
    // Answers one request in the calling thread as the fake started alone would (its routes, log,
    // scripts and authorization), with no socket: the status and the body. `target` is the path with
    // its query, as sent.
    struct Exchanged {
        int status = 0;
        std::string body;
    };
    Exchanged exchange(std::string const& method, std::string const& target,
                       std::vector<std::pair<std::string, std::string>> const& headers, std::string const& body);
    // Serves on 127.0.0.1 with a server of its own, `workers` requests (or open connections) at once;
    // returns the port.
    int start(std::size_t workers = 64);
    std::string base_url() const;  // "http://127.0.0.1:{port}" once started

    // A token for `user` that is accepted until `ttl` from now (its "exp" claim).
    std::string mint_token(std::string const& user, std::chrono::seconds ttl);
    void revoke(std::string const& token);
    // Whether requests must carry a valid token (default true).
    void require_auth(bool on);

    // Stores a record as it stands (an "id" is made when missing; "created"/"updated" are added).
    json::Value put(std::string const& collection, json::Value record);
    std::vector<json::Value> records(std::string const& collection) const;
    // Gives `read` the records of `collection` as they are stored, without copying them; the store
    // is held meanwhile (`read` must not call back into it).
    void read_records(std::string const& collection,
                      std::function<void(std::vector<json::Value> const&)> const& read) const;
    // The stored record `id` of `collection`; none when there is none.
    std::optional<json::Value> record(std::string const& collection, std::string const& id) const;
    // Creates a record (no `id`) or changes the members of record `id` as a client's request
    // would, with the realtime event that follows; the stored record, or the error text.
    std::expected<json::Value, std::string> write(std::string const& collection, std::optional<std::string> const& id,
                                                  json::Value const& body);
    // `field` of `collection` holds ids of `target` records (for expand).
    void relation(std::string const& collection, std::string const& field, std::string const& target);

    // The next `times` requests of `method` on exactly `path` (no query) get this answer instead of
    // the real handling. Earlier scripts are used first.
    void script(std::string method, std::string path, ScriptedAnswer answer, int times = 1);

    void drop_realtime();                           // cuts every open stream
    void refuse_realtime(int count, int status = 503);  // the next `count` stream requests are refused
    void push_raw(std::string const& bytes);        // raw bytes to every open stream
    // Sends a record event to the streams subscribed to it, as a write would.
    void emit(std::string const& collection, std::string const& action, json::Value const& record);
    // Whether stream requests send PB_CONNECT at once (default true).
    void send_connect(bool on);
    std::size_t open_streams() const;
    std::size_t unsent_bytes() const;  // pushed to the open streams and not yet handed to the network
    std::vector<std::string> client_ids() const;  // of the open streams, oldest first
    std::vector<std::string> subscriptions(std::string const& client_id) const;

    // GET "/api/files/{path}" serves what was put there (bare token); a script on the path wins.
    void put_file(std::string const& path, std::string bytes);
    // "/v1/helpers/roots" (bearer token) answers {"items": items}, or {} when items is null.
    void set_roots(json::Value items);
    // "/api/user/agents" answers {"agents": ...} set for the token's user ([] when none was set).
    void set_user_agents(std::string const& user, json::Value agents);
    // Task setup's endpoints: "/v1/users/me" answers {"id": the token's user}; "/v1/boards/{board}/agents"
    // {} ; "/v1/ai/assistant/preamble" (POST or GET) and "/v1/ai/assistant/replay" what is set here ({} and {"replay": "Replayed turns."} until then);
    // "/mcp" (POST) an MCP initialize result.
    void set_preamble(json::Value answer);
    void set_replay(json::Value answer);
    // "/v1/agent-kickoffs/mine" answers {"items": items}.
    void set_kickoffs(json::Value items);
    // The next request of `method` on exactly `path` waits before it is handled until open_gate().
    void gate(std::string method, std::string path);
    bool at_gate() const;  // whether a request waits there now
    void open_gate();

    // On: the first device to claim a kickoff gets {"claimed": true, "kickoff", "device"}, every later
    // claim of it {"claimed": false, "device": <first>}. Off (the default): every claim is taken.
    void claim_first_device_only(bool on);

    // A create or update of `collection` whose `field` (a dotted path) equals that of another record is
    // refused with 400 and data {field: {"code": "validation_not_unique"}}, a batch as a whole.
    void unique(std::string const& collection, std::string const& field);
    // The next `times` creates (alone or in a batch) are stored but answered without their "id".
    void hide_created_ids(int times);
    // The next `times` batches are applied but answered with an empty object instead of the list.
    void answer_batches_with_object(int times);

    // From the first update of `collection` that writes a `relay_claim` into a record's `extra`, reads
    // of that record by id answer `status` until `lifted()` holds (asked at each such read); from then
    // on they are served again.
    void fail_reads_after_claim(std::string collection, std::function<bool()> lifted, int status = 503);
    std::size_t refused_reads() const;  // reads answered so far by that failure

    std::vector<LoggedRequest> log() const;
    std::vector<LoggedRequest> log_from(std::size_t first) const;  // the `first`-th request on, oldest first
    std::vector<LoggedRequest> log_of(std::string const& method, std::string const& path_prefix) const;
    void clear_log();
    // Waits (at most `limit`) until `ready` holds for the fake; false when the limit passed.
    bool wait_until(std::function<bool(RecordsApi const&)> const& ready,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    struct Stream {
        std::string client_id;
        std::deque<std::string> outbox;
        std::vector<std::string> topics;
        bool dropped = false;
    };
    struct Script {
        std::string method, path;
        ScriptedAnswer answer;
        int times;
    };
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;
    struct Route {
        std::string method, pattern;
        Handler handler;
    };
    // The fake's routes; `alone` adds the catch-all ones of a fake serving by itself.
    std::vector<Route> routes(bool alone);
    void mount(httplib::Server& server, bool alone);
    struct InProcessRoute {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<InProcessRoute> m_in_process;  // built at the first exchange

    Handler wrap(Handler inner, bool needs_auth);
    std::uint64_t record_request(httplib::Request const& req);  // its number
    void record_answer(std::uint64_t number, httplib::Request const& req, httplib::Response const& res);
    bool scripted(httplib::Request const& req, httplib::Response& res);
    bool authorized(httplib::Request const& req);
    void broadcast_locked(std::string const& collection, std::string const& action, json::Value const& record);
    json::Value shape_locked(std::string const& collection, json::Value record, std::string const& fields,
                             std::string const& expand) const;

    void on_list(httplib::Request const& req, httplib::Response& res);
    void on_get(httplib::Request const& req, httplib::Response& res);
    void on_create(httplib::Request const& req, httplib::Response& res);
    void on_update(httplib::Request const& req, httplib::Response& res);
    void on_delete(httplib::Request const& req, httplib::Response& res);
    void on_batch(httplib::Request const& req, httplib::Response& res);
    void on_stream(httplib::Request const& req, httplib::Response& res);
    void on_subscribe(httplib::Request const& req, httplib::Response& res);
    void on_agent_endpoint(httplib::Request const& req, httplib::Response& res);
    // Host jobs' routes (see put_file and the rest).
    bool on_host_job_route(httplib::Request const& req, httplib::Response& res);
    void on_file(httplib::Request const& req, httplib::Response& res);
    void pass_gate(httplib::Request const& req);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::vector<json::Value>> m_collections;
    std::map<std::pair<std::string, std::string>, std::string> m_relations;
    std::map<std::string, std::uint64_t> m_tokens;  // token -> exp
    std::set<std::string> m_revoked;
    bool m_require_auth = true;
    bool m_send_connect = true;
    std::vector<Script> m_scripts;
    std::vector<LoggedRequest> m_log;
    std::uint64_t m_logged = 0;  // requests logged since the start, a clear of the log too
    std::vector<std::shared_ptr<Stream>> m_streams;
    int m_refuse = 0;
    int m_refuse_status = 503;
    bool m_stopping = false;
    std::uint64_t m_counter = 0;

    // Host jobs' routes.
    std::map<std::string, std::shared_ptr<std::string const>> m_files;
    json::Value m_roots;
    std::map<std::string, json::Value> m_user_agents;
    json::Value m_kickoffs = json::Value::array();
    json::Value m_preamble = json::Value::object();  // no preamble text: a chat's prompt is the person's text
    json::Value m_replay = json::Value{{"replay", "Replayed turns."}};
    std::optional<std::pair<std::string, std::string>> m_gate;
    bool m_gate_waiting = false;
    bool m_gate_open = false;

    // Kickoff claims held by the first device.
    bool m_first_claim = false;
    std::map<std::string, std::string> m_kickoff_holders;  // kickoff id -> first device

    // Unique fields and answers that leave things out.
    std::optional<std::string> unique_violation_locked(std::map<std::string, std::vector<json::Value>> const& collections,
                                                       std::string const& collection, json::Value const& body,
                                                       std::optional<std::string> const& id) const;
    void answer_not_unique(httplib::Response& res, std::string const& field) const;
    std::vector<std::pair<std::string, std::string>> m_unique;  // collection, field
    int m_hide_ids = 0;
    int m_batch_objects = 0;

    // Reads of a claimed record that fail for a stretch.
    struct ClaimReadFault {
        std::string collection;
        std::function<bool()> lifted;
        int status = 503;
        std::string record;  // the record claimed first; empty until then
        bool over = false;
    };
    bool refused_after_claim(std::string const& collection, std::string const& id, httplib::Response& res);
    std::optional<ClaimReadFault> m_claim_fault;
    std::size_t m_refused_reads = 0;

    std::unique_ptr<httplib::Server> m_own;
    test::ServingThread m_serving;
    int m_port = 0;
};

// The JSON-ish error body PocketBase answers with.
std::string pb_error_body(int code, std::string const& message);

}  // namespace palvenor::fakes
