#pragma once
// The agent host's client of the workspace's records API and agent endpoints: one shared `PbClient`
// per agent host, holding the user session that renews itself (600 s before it runs out, and once
// after a refusal with 401), the record operations (list, get, create, update, delete, batch) and the
// helpers that build their paths, query strings and filters.
//
// Every records call is `pb_request` then `pb_send`; the operations below are built on `pb_request`.
// Tokens never reach a log line: nothing here logs at all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "helper/agent-host/src/pb/http.h"
#include "platform/http.h"
#include "platform/json.h"

namespace palvenor::agent {

// The agent host's credentials for the workspace; copied by value wherever it is used.
struct PbSession {
    std::string token;  // a JSON Web Token; only its "exp" is ever read
    std::string user;   // the signed-in user's record id
};

// Where sessions come from (the helper's agent supervisor provides it). `stale` is none for a
// routine ask and the refused session after a 401.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    virtual asio::awaitable<std::expected<PbSession, Error>> session(std::optional<PbSession> stale) = 0;
};

// The failure of one records call.
struct PbError {
    std::string message;
    std::uint16_t status = 0;  // 0: no answer came
    json::Value data;          // the answer's "data"; null when none
};

// "{message} ({status})", or "{message}" when status is 0.
std::string pb_error_text(PbError const& error);

// Periods and limits of the records client, with their defaults.
struct PbLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds exchange{60'000};
    std::chrono::seconds renew_margin{600};
    // The largest answer body read (a peer sending more gets a clear error and a closed connection).
    std::size_t body_cap = platform::kWorkspaceAnswerCap;
};

inline constexpr std::string_view kPbUserAgent = "PalvenorAgentHost/0.1.0";

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

// An answer read whole: its status and body.
struct PbExchange {
    unsigned status = 0;
    std::string body;
};
// Another way to the workspace than HTTP: sends one request and gives its answer whole (a test's
// workspace answers in the same process this way).
using PbTransport = std::function<asio::awaitable<std::expected<PbExchange, HttpError>>(HttpRequest)>;

class PbClient {
public:
    PbClient(std::string base, std::shared_ptr<HttpClient> http, std::shared_ptr<SessionSource> source,
             PbSession first, PbLimits limits);
    // A client whose requests go through `transport` instead of HTTP.
    PbClient(std::string base, PbTransport transport, std::shared_ptr<SessionSource> source, PbSession first,
             PbLimits limits);

    std::string const& base() const { return m_base; }
    HttpClient& http() const { return *m_http; }
    PbTransport const& transport() const { return m_transport; }  // empty: HTTP
    SessionSource& source() const { return *m_source; }
    PbLimits const& limits() const { return m_limits; }

    // The session lock is held only to copy or replace the session, never across a wait.
    PbSession copy_session() const;
    void store_session(PbSession session);

private:
    std::string const m_base;
    std::shared_ptr<HttpClient> const m_http;
    PbTransport const m_transport;
    std::shared_ptr<SessionSource> const m_source;
    PbLimits const m_limits;
    mutable std::mutex m_session_mutex;
    PbSession m_session;
};

using PbResult = std::expected<json::Value, PbError>;

// Asks the source for the first session and makes the shared client; the source's error text
// passes through unchanged (callers recognise "agents_off" in it).
asio::awaitable<std::expected<std::shared_ptr<PbClient>, Error>> pb_connect(
    std::string address, std::shared_ptr<SessionSource> source, PbLimits limits = {});
// The same over `transport`.
asio::awaitable<std::expected<std::shared_ptr<PbClient>, Error>> pb_connect_via(
    std::string address, PbTransport transport, std::shared_ptr<SessionSource> source, PbLimits limits = {});

// The HTTP client of the records client: user agent, connect and whole-exchange limits.
std::expected<std::shared_ptr<HttpClient>, Error> build_http_client(PbLimits const& limits);

// One exchange: `path` (with its query, already encoded) is appended to the base unchanged.
asio::awaitable<PbResult> pb_send(PbClient& client, Method method, std::string path, PbSession session,
                                  std::optional<json::Value> body);

PbError unreachable_error(HttpError const& failure);

asio::awaitable<PbSession> pb_session(PbClient& client);
asio::awaitable<std::expected<PbSession, Error>> pb_renew_session(PbClient& client,
                                                                         std::optional<PbSession> stale);

// The "exp" claim of a token, when it can be read.
std::optional<std::uint64_t> token_exp(std::string_view token);
// Whether the token runs out within `margin` of now (false when its expiry cannot be read).
bool token_expires_within(std::string_view token, std::chrono::seconds margin);

// An authorized request: renews an expiring session first, and once more after a 401.
asio::awaitable<PbResult> pb_request(PbClient& client, Method method, std::string path,
                                     std::optional<json::Value> body = std::nullopt);

// The texts of one list request; an empty text is not sent.
struct ListQuery {
    std::string filter;
    std::string sort;
    std::string fields;
    std::string expand;
};

struct BatchCreate {
    std::string collection;
    json::Value body;
};
struct BatchUpdate {
    std::string collection;
    std::string id;
    json::Value body;
};
using BatchOp = std::variant<BatchCreate, BatchUpdate>;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

asio::awaitable<PbResult> pb_get_path(PbClient& client, std::string path);
asio::awaitable<PbResult> pb_post_path(PbClient& client, std::string path, json::Value body);
asio::awaitable<PbResult> pb_put_path(PbClient& client, std::string path, json::Value body);

asio::awaitable<std::expected<std::vector<json::Value>, PbError>> pb_list(PbClient& client, std::string collection,
                                                                           ListQuery query, std::uint32_t page,
                                                                           std::uint32_t per_page);
asio::awaitable<std::expected<std::vector<json::Value>, PbError>> pb_list_all(PbClient& client,
                                                                               std::string collection,
                                                                               ListQuery query);
asio::awaitable<PbResult> pb_first(PbClient& client, std::string collection, ListQuery query);
asio::awaitable<PbResult> pb_get(PbClient& client, std::string collection, std::string id, std::string fields);
asio::awaitable<PbResult> pb_create(PbClient& client, std::string collection, json::Value body);
asio::awaitable<PbResult> pb_update(PbClient& client, std::string collection, std::string id, json::Value body);
asio::awaitable<std::expected<void, PbError>> pb_delete(PbClient& client, std::string collection, std::string id);
asio::awaitable<std::expected<std::vector<json::Value>, PbError>> pb_batch(PbClient& client, std::vector<BatchOp> ops);

// Pages of pb_list_all.
inline constexpr std::uint32_t kListAllPage = 500;

// "?k=v&k2=v2" with the values encoded; pairs with empty values are left out.
std::string pb_query_string(QueryPairs const& pairs);
// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_" and "~".
std::string pb_encode(std::string_view text);
// Fills the "{:name}" placeholders with quoted, escaped values.
std::string pb_bind_filter(std::string_view filter, QueryPairs const& pairs);
json::Value batch_entry_json(BatchOp const& op);
// Whether a presence entry's "away" has truthy "autostart", "keeps_running" and "keep_awake".
bool runs_while_away(json::Value const& entry);

}  // namespace palvenor::agent
