/*
 * Carries requests to the records API and turns each answer into a JSON value or a PbError. The
 * collection helpers build a path and go through pb_request, which renews the session when needed
 * and calls pb_send for each attempt. pb_send goes through either the client's own HTTP connection
 * pool or an injected transport. The current session is shared state in PbClient, copied and
 * replaced under a mutex, so a renewal made for one request serves the later ones. The remaining
 * functions are pure helpers for tokens, URLs, filters and batch entries.
 */
#include "helper/agent-host/src/pb/records.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

#include "platform/base64.h"
#include "platform/http.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(unsigned code) {
    return platform::http_reason_phrase(static_cast<int>(code)).value_or("<unknown status code>");
}

bool only_white_space(std::string_view s) { return text::trim_white_space(s).empty(); }

// The compact text of a body, or none when one of its texts (keys included) is not valid UTF-8.
std::optional<std::string> compact_strict(json::Value const& value) {
    try {
        // The strict handler throws at the first bad byte; the library's other handlers would
        // replace or drop it and so change the value.
        return value.dump(-1, ' ', false, json::Value::error_handler_t::strict);
    } catch (json::Value::type_error const&) {
        return std::nullopt;
    }
}

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the cast to unsigned would otherwise wrap to a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

std::string pb_error_text(PbError const& error) {
    // Status 0 marks an error made on this side without an HTTP status to show. Others read like
    // "not allowed (403)".
    if (error.status == 0) return error.message;
    return fmt::format("{} ({})", error.message, error.status);
}

// Only a fixed phrase for the kind goes into the message; `detail` is left out because it may name
// the address.
PbError unreachable_error(HttpError const& failure) {
    std::string_view phrase;
    switch (failure.kind) {
        case HttpFailure::Builder: phrase = "builder error"; break;
        case HttpFailure::Send: phrase = "error sending request"; break;
        case HttpFailure::Redirect: phrase = "error following redirect"; break;
        case HttpFailure::Body: phrase = "error decoding response body"; break;
        case HttpFailure::TooLarge: phrase = "the answer is too large"; break;
    }
    return PbError{fmt::format("could not reach the workspace: {}", phrase), 0, nullptr};
}

// Leaves m_transport empty, which is what sends pb_send to the HTTP client.
PbClient::PbClient(std::string base, std::shared_ptr<HttpClient> http, std::shared_ptr<SessionSource> source,
                   PbSession first, PbLimits limits)
    : m_base(std::move(base)),
      m_http(std::move(http)),
      m_source(std::move(source)),
      m_limits(limits),
      m_session(std::move(first)) {}

// Sets no HTTP client, so `transport` must hold a callable: with an empty one pb_send would turn
// to the missing client.
PbClient::PbClient(std::string base, PbTransport transport, std::shared_ptr<SessionSource> source, PbSession first,
                   PbLimits limits)
    : m_base(std::move(base)),
      m_transport(std::move(transport)),
      m_source(std::move(source)),
      m_limits(limits),
      m_session(std::move(first)) {}

// Hands out a copy, so the lock is held only for the copying and never while a coroutine waits.
PbSession PbClient::copy_session() const {
    std::lock_guard lock(m_session_mutex);
    return m_session;
}

void PbClient::store_session(PbSession session) {
    std::lock_guard lock(m_session_mutex);
    m_session = std::move(session);
}

std::expected<std::shared_ptr<HttpClient>, Error> build_http_client(PbLimits const& limits) {
    // Fields not named here keep their defaults: redirects are followed and the environment's
    // proxies apply.
    HttpSettings settings{.user_agent = std::string(kPbUserAgent),
                          .connect_limit = limits.connect,
                          .exchange_limit = limits.exchange,
                          .body_cap = limits.body_cap};
    auto client = HttpClient::build(std::move(settings));
    if (!client) return fail("an HTTP client could not be built: " + client.error().text);
    return client;
}

asio::awaitable<std::expected<std::shared_ptr<PbClient>, Error>> pb_connect(
    std::string address, std::shared_ptr<SessionSource> source, PbLimits limits) {
    // The first session comes before anything is built, so a PbClient always starts with one. No
    // stale session is named, as none has been refused yet.
    auto first = co_await source->session(std::nullopt);
    if (!first) co_return std::unexpected(std::move(first.error()));
    while (!address.empty() && address.back() == '/') address.pop_back();
    // The slashes at the end of the address are gone by now; the paths bring their own leading
    // slash, and the URL would otherwise have two.
    auto http = build_http_client(limits);
    if (!http) co_return std::unexpected(std::move(http.error()));
    co_return std::make_shared<PbClient>(std::move(address), std::move(*http), std::move(source),
                                         std::move(*first), limits);
}

// Same order as pb_connect, but requests go to `transport` and no connection pool is built.
asio::awaitable<std::expected<std::shared_ptr<PbClient>, Error>> pb_connect_via(
    std::string address, PbTransport transport, std::shared_ptr<SessionSource> source, PbLimits limits) {
    auto first = co_await source->session(std::nullopt);
    if (!first) co_return std::unexpected(std::move(first.error()));
    while (!address.empty() && address.back() == '/') address.pop_back();
    co_return std::make_shared<PbClient>(std::move(address), std::move(transport), std::move(source),
                                         std::move(*first), limits);
}

// Makes one attempt with exactly the session given: neither renewal nor retry happens here, that
// is pb_request's part. Success is the body as JSON, null when there is none; an answer outside
// 200 to 299 becomes a PbError with its status.
asio::awaitable<PbResult> pb_send(PbClient& client, Method method, std::string path, PbSession session,
                                  std::optional<json::Value> body) {
    HttpRequest request;
    request.method = std::string(method_name(method));
    request.url = client.base() + path;
    // Paths under "/v1/" take the token with the "Bearer " scheme; others, such as "/api/batch",
    // take it bare.
    bool const bearer = path.size() >= 4 && path.compare(0, 4, "/v1/") == 0;
    request.headers.push_back({"Authorization", bearer ? "Bearer " + session.token : session.token});
    if (body) {
        // A text that is not UTF-8 cannot be encoded as JSON; nothing is sent rather than an altered value.
        auto encoded = compact_strict(*body);
        if (!encoded) co_return std::unexpected(unreachable_error(HttpError{HttpFailure::Builder, "the body is not valid UTF-8"}));
        request.body = std::move(*encoded);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    request.max_body = client.limits().body_cap;
    // Copied because `request` is moved away before the too-large message needs the address.
    std::string const url = request.url;
    unsigned status = 0;
    std::expected<std::string, HttpError> raw;
    if (auto const& transport = client.transport()) {
        auto answer = co_await transport(std::move(request));
        if (!answer) co_return std::unexpected(unreachable_error(answer.error()));
        status = answer->status;
        // The cap is checked again here, so it holds even when a transport ignores max_body.
        if (answer->body.size() > client.limits().body_cap)
            raw = std::unexpected(HttpError{HttpFailure::TooLarge, "the body passed its cap"});
        else
            raw = std::move(answer->body);
    } else {
        auto answer = co_await client.http().send(std::move(request));
        if (!answer) co_return std::unexpected(unreachable_error(answer.error()));
        status = answer->status();
        // 204 means there is no body, so none is read; the check after the branches covers the
        // transport route.
        if (status == 204) co_return json::Value();
        raw = co_await answer->read_all();
    }
    if (status == 204) co_return json::Value();
    if (!raw) {
        // Only this kind gets a text that names the cap. Any other failure while reading is
        // reported as a body error, whatever kind it came with.
        if (raw.error().kind == HttpFailure::TooLarge)
            co_return std::unexpected(PbError{platform::answer_too_large_text(url, client.limits().body_cap), 0, nullptr});
        co_return std::unexpected(unreachable_error(HttpError{HttpFailure::Body, raw.error().detail}));
    }
    // Bytes that are not valid UTF-8 are replaced and do not make the request fail.
    std::string text = text::decode_utf8_lossy(*raw);
    json::Value value;
    if (!only_white_space(text)) {
        value = json::parse_or_discarded(text);
        // A body that is not JSON is kept as a string: a caller gets plain text from a 2xx answer,
        // while an error page has no "message" member and ends in the general text below.
        if (value.is_discarded()) value = text;
    }
    if (status >= 200 && status <= 299) co_return value;
    PbError error;
    error.status = static_cast<std::uint16_t>(status);
    json::Value const detail = json::member_or_null(value, "detail");
    // Tried in this order, and the first string wins: `message`, then `detail` itself, then
    // `message` inside `detail`. When `detail` is an object, the second candidate is no string and
    // the third is used.
    json::Value const candidates[] = {json::member_or_null(value, "message"), detail,
                                      json::member_or_null(detail, "message")};
    bool found = false;
    for (auto const& c : candidates) {
        if (c.is_string()) {
            error.message = c.get<std::string>();
            found = true;
            break;
        }
    }
    // For example "the workspace answered 502 Bad Gateway".
    if (!found) error.message = fmt::format("the workspace answered {} {}", status, reason_phrase(status));
    error.data = json::member_or_null(value, "data");
    co_return std::unexpected(std::move(error));
}

// Only reads what is stored: an expired session comes back as it is, and nothing is sent.
asio::awaitable<PbSession> pb_session(PbClient& client) { co_return client.copy_session(); }

asio::awaitable<std::expected<PbSession, Error>> pb_renew_session(PbClient& client,
                                                                         std::optional<PbSession> stale) {
    // `stale` tells the source which session was refused; pb_request passes none when it merely
    // renews early.
    auto fresh = co_await client.source().session(std::move(stale));
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // Reached only on success, so a failed renewal leaves the old session in place for other
    // callers.
    client.store_session(*fresh);
    co_return *fresh;
}

// Takes the text between the first and the second dot, drops its padding, decodes it as base64url
// and looks for `exp` in the JSON object inside. A token of another form gives none. Nothing is
// verified here: token_expires_within uses the number only to time a renewal.
std::optional<std::uint64_t> token_exp(std::string_view token) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto rest = token.substr(dot + 1);
    auto piece = rest.substr(0, rest.find('.'));
    while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
    auto bytes = text::decode_base64url(piece);
    if (!bytes) return std::nullopt;
    auto payload = json::parse_or_discarded(*bytes);
    if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
    auto it = payload.find("exp");
    // A negative, fractional or quoted `exp` counts as absent.
    if (it == payload.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

bool token_expires_within(std::string_view token, std::chrono::seconds margin) {
    auto exp = token_exp(token);
    // An unknown expiry is no reason to renew early; the 401 path in pb_request then does the
    // work.
    if (!exp) return false;
    // A negative margin counts as 0, since the cast would make it enormous.
    auto const m = margin.count() < 0 ? 0u : static_cast<std::uint64_t>(margin.count());
    auto const now = now_seconds();
    // now + margin may pass 64 bits only for absurd margins; then every token expires within it.
    if (m > UINT64_MAX - now) return true;
    // The boundary is included: at time 1000 with a margin of 60, an expiry of 1060 is within it
    // and 1061 is not.
    return *exp <= now + m;
}

// Sends at most twice. A token close to its expiry is renewed first; a 401 brings one renewal and
// one more attempt, whose result is final even if it is another 401.
asio::awaitable<PbResult> pb_request(PbClient& client, Method method, std::string path, std::optional<json::Value> body) {
    PbSession current = co_await pb_session(client);
    if (token_expires_within(current.token, client.limits().renew_margin)) {
        auto renewed = co_await pb_renew_session(client, std::nullopt);
        // A failed early renewal is ignored, because the old token may still be accepted.
        if (renewed) current = std::move(*renewed);
    }
    // Path and body are passed as copies, since the second attempt may need them again.
    auto result = co_await pb_send(client, method, path, current, body);
    // Only a refused session is worth another attempt. Other errors, unreachable ones with status
    // 0 included, go back at once, so a request that may have arrived is not repeated.
    if (result || result.error().status != 401) co_return result;
    auto renewed = co_await pb_renew_session(client, current);
    // The caller sees the reason the renewal failed, still under status 401.
    if (!renewed) co_return std::unexpected(PbError{std::move(renewed.error().text), 401, nullptr});
    co_return co_await pb_send(client, method, std::move(path), std::move(*renewed), std::move(body));
}

// Percent-encodes byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a
// b/é" gives "a%20b%2F%C3%A9".
std::string pb_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, because a byte above 0x7F could be negative as a plain char and would then
        // index outside kHex.
        auto c = static_cast<unsigned char>(ch);
        bool const keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// Pairs with an empty value are left out, so callers can pass options that are not set: page "1",
// filter "" and sort "-created" give "?page=1&sort=-created". Keys are written as they stand, so
// they must need no encoding.
std::string pb_query_string(QueryPairs const& pairs) {
    std::string out;
    for (auto const& [key, value] : pairs) {
        if (value.empty()) continue;
        out += out.empty() ? '?' : '&';
        out += key;
        out += '=';
        out += pb_encode(value);
    }
    return out;
}

// Replaces each {:name} by its value as a quoted string: "id = {:id}" with the value a'b gives id
// = 'a\'b'. It is one pass over `filter`, and inserted text is not searched again, so a value that
// itself contains {:x} stays literal.
std::string pb_bind_filter(std::string_view filter, QueryPairs const& pairs) {
    std::string out;
    std::size_t i = 0;
    while (i < filter.size()) {
        if (filter.compare(i, 2, "{:") == 0) {
            auto close = filter.find('}', i + 2);
            if (close != std::string_view::npos) {
                std::string_view name = filter.substr(i + 2, close - i - 2);
                // The first pair of that name wins. A name without a pair, like an opening without
                // a closing brace, is copied unchanged by the lines below.
                auto it = std::ranges::find_if(pairs, [&](auto const& p) { return p.first == name; });
                if (it != pairs.end()) {
                    out += '\'';
                    for (char c : it->second) {
                        // Backslashes are doubled as well; otherwise one at the end of a value
                        // would escape the closing quote.
                        if (c == '\\') out += "\\\\";
                        else if (c == '\'') out += "\\'";
                        else out += c;
                    }
                    out += '\'';
                    i = close + 1;
                    continue;
                }
            }
        }
        out += filter[i];
        ++i;
    }
    return out;
}

// Gives the method, address and body that pb_create or pb_update would send for the same record.
// The id is encoded; the collection name goes in as it stands.
json::Value batch_entry_json(BatchOp const& op) {
    json::Value entry = json::Value::object();
    if (auto const* c = std::get_if<BatchCreate>(&op)) {
        entry["method"] = "POST";
        entry["url"] = "/api/collections/" + c->collection + "/records";
        entry["body"] = c->body;
    } else {
        // Relies on BatchOp having no third alternative: std::get would throw for one, so a new
        // kind of operation needs its own branch.
        auto const& u = std::get<BatchUpdate>(op);
        entry["method"] = "PATCH";
        entry["url"] = "/api/collections/" + u.collection + "/records/" + pb_encode(u.id);
        entry["body"] = u.body;
    }
    return entry;
}

// True only when `away` is an object and all three flags in it are truthy; a missing flag counts
// as false.
bool runs_while_away(json::Value const& entry) {
    json::Value const away = json::member_or_null(entry, "away");
    auto truthy = [](json::Value const& v) {
        if (v.is_null()) return false;
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
        if (v.is_number_float()) return v.get<double>() != 0.0;
        // Any text that is not empty counts, so the string "false" is true here.
        if (v.is_string()) return !v.get_ref<std::string const&>().empty();
        return true;  // arrays and objects, even empty ones
    };
    for (char const* key : {"autostart", "keeps_running", "keep_awake"}) {
        if (!away.is_object() || !away.contains(key) || !truthy(away.at(key))) return false;
    }
    return true;
}

asio::awaitable<PbResult> pb_get_path(PbClient& client, std::string path) {
    // Passes no body, so pb_send sets no Content-Type either.
    co_return co_await pb_request(client, Method::Get, std::move(path));
}

asio::awaitable<PbResult> pb_post_path(PbClient& client, std::string path, json::Value body) {
    co_return co_await pb_request(client, Method::Post, std::move(path), std::move(body));
}

asio::awaitable<PbResult> pb_put_path(PbClient& client, std::string path, json::Value body) {
    co_return co_await pb_request(client, Method::Put, std::move(path), std::move(body));
}

// Fetches one page. Empty members of `query` vanish in pb_query_string, so a default query asks
// for plain records.
asio::awaitable<std::expected<std::vector<json::Value>, PbError>> pb_list(PbClient& client, std::string collection,
                                                                           ListQuery query, std::uint32_t page,
                                                                           std::uint32_t per_page) {
    QueryPairs pairs;
    pairs.emplace_back("page", std::to_string(page));
    pairs.emplace_back("perPage", std::to_string(per_page));
    // No total is asked for; pb_list_all finds the end by the size of the page instead.
    pairs.emplace_back("skipTotal", "1");
    pairs.emplace_back("filter", query.filter);
    pairs.emplace_back("sort", query.sort);
    pairs.emplace_back("fields", query.fields);
    pairs.emplace_back("expand", query.expand);
    auto answer = co_await pb_get_path(client, "/api/collections/" + collection + "/records" + pb_query_string(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<json::Value> items;
    json::Value const list = json::member_or_null(*answer, "items");
    // An answer without an `items` array gives an empty list, not an error.
    if (list.is_array()) items.assign(list.begin(), list.end());
    co_return items;
}

// Asks page after page, starting at 1, and joins them in order. An error on one page drops what
// was gathered, so the caller gets everything or the error.
asio::awaitable<std::expected<std::vector<json::Value>, PbError>> pb_list_all(PbClient& client,
                                                                               std::string collection,
                                                                               ListQuery query) {
    std::vector<json::Value> all;
    for (std::uint32_t page = 1;; ++page) {
        auto items = co_await pb_list(client, collection, query, page, kListAllPage);
        if (!items) co_return std::unexpected(std::move(items.error()));
        std::size_t const got = items->size();
        for (auto& item : *items) all.push_back(std::move(item));
        // A page that is not full is the last one. When the count is an exact multiple of the page
        // size, one more request returns an empty page and ends the loop.
        if (got < kListAllPage) co_return all;
    }
}

asio::awaitable<PbResult> pb_first(PbClient& client, std::string collection, ListQuery query) {
    auto items = co_await pb_list(client, std::move(collection), std::move(query), 1, 1);
    if (!items) co_return std::unexpected(std::move(items.error()));
    // No match is reported as a 404 made here, so callers can treat it like a missing record.
    if (items->empty()) co_return std::unexpected(PbError{"The requested resource wasn't found.", 404, nullptr});
    co_return std::move(items->front());
}

// With empty `fields` the query string is empty and the path ends at the id.
asio::awaitable<PbResult> pb_get(PbClient& client, std::string collection, std::string id, std::string fields) {
    QueryPairs pairs;
    pairs.emplace_back("fields", std::move(fields));
    co_return co_await pb_get_path(client,
                                   "/api/collections/" + collection + "/records/" + pb_encode(id) + pb_query_string(pairs));
}

asio::awaitable<PbResult> pb_create(PbClient& client, std::string collection, json::Value body) {
    co_return co_await pb_post_path(client, "/api/collections/" + collection + "/records", std::move(body));
}

asio::awaitable<PbResult> pb_update(PbClient& client, std::string collection, std::string id, json::Value body) {
    co_return co_await pb_request(client, Method::Patch, "/api/collections/" + collection + "/records/" + pb_encode(id),
                                  std::move(body));
}

asio::awaitable<std::expected<void, PbError>> pb_delete(PbClient& client, std::string collection, std::string id) {
    auto answer =
        co_await pb_request(client, Method::Delete, "/api/collections/" + collection + "/records/" + pb_encode(id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The value of the answer is dropped; a 204, which pb_request reports as null, is success.
    co_return std::expected<void, PbError>{};
}

// Sends all operations in one request and returns the `body` member of each element, in the order
// of the answer. An element without one gives null, which keeps the positions aligned with the
// answer.
asio::awaitable<std::expected<std::vector<json::Value>, PbError>> pb_batch(PbClient& client, std::vector<BatchOp> ops) {
    json::Value requests = json::Value::array();
    for (auto const& op : ops) requests.push_back(batch_entry_json(op));
    // The entries hold their own copies of the bodies. Without this, the originals would stay in
    // the coroutine frame for the whole request.
    ops.clear();
    json::Value body = json::Value::object();
    body["requests"] = std::move(requests);
    auto answer = co_await pb_post_path(client, "/api/batch", std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<json::Value> results;
    // An answer that is not an array gives an empty result, so callers should not assume one entry
    // per operation.
    if (answer->is_array()) {
        for (auto const& element : *answer) results.push_back(json::member_or_null(element, "body"));
    }
    co_return results;
}

}  // namespace palvenor::agent
