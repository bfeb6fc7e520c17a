/*
 * Serves record collections, realtime streams, files and a few fixed agent routes from memory over
 * HTTP, in place of the real services. A request passes through one wrapper that logs it, may hold
 * it at a gate, may give a scripted answer, checks the token, and then runs the route's handler.
 * Handlers and test calls share the members under m_mutex, and methods ending in _locked expect
 * the caller to hold it. A write changes the stored records and, under the same lock, queues
 * events in the outboxes of the subscribed streams, which the stream callbacks empty. The same
 * routes run on a server of its own, on a mounted one, or directly through exchange.
 */
#include "fakes/records.h"

#include "helper/agent-host/src/base/async.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <regex>
#include <stdexcept>

namespace palvenor::fakes {

namespace {

using Value = json::Value;

// Decodes %XX and leaves a malformed escape as it stands, so "a%2Fb" becomes "a/b" while "50%" and
// "%zz" come back unchanged. The hex check comes first because std::stoi would throw on other
// characters. A plus sign is not turned into a space.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The fake keeps the time and makes ids by the time source of the thread that asks, when there is one
// (a simulation answers its requests in the same thread, under its own clock).
std::int64_t unix_ms_now() {
    // Asked anew at each call, since the source belongs to the calling thread: a server worker
    // without one reads the system clock while a simulated thread reads its own.
    if (auto* source = agent::current_time_source()) return source->wall_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(unix_ms_now() / 1000); }

// PocketBase's date form: "2006-01-02 15:04:05.000Z".
std::string pb_now() {
    // Read once, so that the seconds and the milliseconds come from the same instant. Read twice,
    // they could fall on both sides of a second's turn.
    auto const ms = unix_ms_now();
    auto const secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

// Makes 15 characters of a-z and 0-9, the form valid_id accepts. Under a time source the whole id
// follows from one number drawn from it, so a simulation that repeats its numbers repeats its ids.
// Otherwise a randomly seeded generator per thread is used, which needs no lock.
std::string make_id() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t drawn = 0;
    if (auto* source = agent::current_time_source()) {
        // splitmix64 of the source's next number
        drawn = source->next_number() + 0x9e3779b97f4a7c15ULL;
        drawn = (drawn ^ (drawn >> 30)) * 0xbf58476d1ce4e5b9ULL;
        drawn = (drawn ^ (drawn >> 27)) * 0x94d049bb133111ebULL;
        drawn ^= drawn >> 31;
    }
    std::mt19937_64 seeded(drawn);
    auto& from = agent::current_time_source() ? seeded : rng;
    std::string id;
    for (int i = 0; i < 15; ++i) id.push_back(kChars[from() % 36]);
    return id;
}

// A test of form alone; whether the id is already taken is checked in apply_write.
bool valid_id(std::string const& id) {
    return id.size() == 15 &&
           std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

void answer_json(httplib::Response& res, int status, Value const& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void answer_error(httplib::Response& res, int status, std::string const& message) {
    res.status = status;
    res.set_content(pb_error_body(status, message), "application/json");
}

// Thrown while a filter is being read. on_list catches this type and answers 400, so a new parse
// failure should use it as well.
struct FilterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value at a dotted path of a record; null when the path leads nowhere.
Value const& lookup(Value const& record, std::string_view path) {
    // Static because the function returns a reference: a null made on the stack would be gone when
    // the caller looks at it. Results for a found path point into the record and live as long as
    // it does.
    static Value const kNothing;
    Value const* cur = &record;
    std::size_t start = 0;
    while (true) {
        auto dot = path.find('.', start);
        std::string const key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        // Steps go through objects alone. With {"a":{"b":1}} the path "a.b" gives 1, while "a.b.c"
        // stops here at the number and gives null; a list index in a path leads nowhere either.
        if (!cur->is_object()) return kNothing;
        auto const it = cur->find(key);
        if (it == cur->end()) return kNothing;
        cur = &*it;
        if (dot == std::string_view::npos) return *cur;
        start = dot + 1;
    }
}

// Orders two values as -1, 0 or 1, for both filters and sorting. Numbers compare as doubles and
// strings byte by byte, so "Z" comes before "a". Values of different types compare by their text.
int compare_values(Value const& a, Value const& b) {
    if (a.is_number() && b.is_number()) {
        double x = a.get<double>(), y = b.get<double>();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        auto const c = a.get_ref<std::string const&>().compare(b.get_ref<std::string const&>());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    auto text = [](Value const& v) -> std::string {
        // Null counts as empty text, so a filter such as note = "" also matches records where the
        // field is null or missing.
        if (v.is_null()) return "";
        if (v.is_string()) return v.get<std::string>();
        if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
        return v.dump();
    };
    auto x = text(a), y = text(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// A list's filter, read once and then asked of each record: comparisons of two operands (a literal, or
// a field of the record by its dotted path), joined by && and ||, in brackets or not.
class Filter {
public:
    // Parses the whole text at once and throws FilterError if something is left over, as in "a=1
    // b". The object keeps a view of the text, so the caller's string must outlive the parsing.
    explicit Filter(std::string_view text) : m_s(text) {
        m_root = parse_or();
        skip();
        if (m_i != m_s.size()) throw FilterError("trailing text");
    }

    bool matches(Value const& record) const { return holds(m_root, record); }

private:
    // One side of a comparison. Whether path is set decides which of the two members counts;
    // value_of then reads the record or the literal.
    struct Operand {
        std::optional<std::string> path;  // a field of the record; else the literal
        Value literal;
    };
    // Nodes sit in one vector and name their children by index, because indices stay valid when
    // the vector grows. Or and And use terms; Compare uses left, right and op, where op views a
    // string literal and not the filter text.
    struct Node {
        enum class Kind { Or, And, Compare } kind = Kind::Compare;
        std::vector<std::size_t> terms;
        Operand left, right;
        std::string_view op;
    };

    static Value const& value_of(Operand const& o, Value const& record) {
        return o.path ? lookup(record, *o.path) : o.literal;
    }
    // Walks the tree from the given node. any_of and all_of stop at the first term that settles
    // the answer.
    bool holds(std::size_t at, Value const& record) const {
        auto const& node = m_nodes[at];
        if (node.kind == Node::Kind::Or)
            return std::ranges::any_of(node.terms, [&](std::size_t t) { return holds(t, record); });
        if (node.kind == Node::Kind::And)
            return std::ranges::all_of(node.terms, [&](std::size_t t) { return holds(t, record); });
        auto const& left = value_of(node.left, record);
        auto const& right = value_of(node.right, record);
        auto const op = node.op;
        if (op == "~" || op == "!~") {
            // Contains is tested without regard to letter case, so "Hello" ~ "ell" and "Hello" ~
            // "ELL" both hold. Values that are not strings take part by their JSON text.
            auto lower = [](Value const& v) {
                std::string s = v.is_string() ? v.get<std::string>() : v.dump();
                for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return s;
            };
            bool contains = lower(left).find(lower(right)) != std::string::npos;
            return op == "~" ? contains : !contains;
        }
        int c = compare_values(left, right);
        if (op == "=") return c == 0;
        if (op == "!=") return c != 0;
        if (op == ">") return c > 0;
        if (op == ">=") return c >= 0;
        if (op == "<") return c < 0;
        // Reached for "<=" alone: the parser lets no operator through that is not in kOps, and the
        // others have been handled above. A new operator needs its own line before this one.
        return c <= 0;
    }

    void skip() {
        while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    // Takes the token if it comes next, after white space, and otherwise leaves the position at
    // the next character that is not a space, so callers can try one token after another.
    bool eat(std::string_view tok) {
        skip();
        if (m_s.substr(m_i, tok.size()) == tok) {
            m_i += tok.size();
            return true;
        }
        return false;
    }
    std::size_t add(Node node) {
        m_nodes.push_back(std::move(node));
        return m_nodes.size() - 1;
    }
    // Or binds loosest. For "a=1 && b=2 || c=3" the comparisons become nodes 0, 1 and 3, the And
    // is node 2 with terms 0 and 1, and the Or is node 4 with terms 2 and 3. Children are stored
    // before their parent, so the root is not at index 0 here.
    std::size_t parse_or() {
        Node node{.kind = Node::Kind::Or};
        node.terms.push_back(parse_and());
        while (eat("||")) node.terms.push_back(parse_and());
        return node.terms.size() == 1 ? node.terms.front() : add(std::move(node));
    }
    std::size_t parse_and() {
        Node node{.kind = Node::Kind::And};
        node.terms.push_back(parse_term());
        while (eat("&&")) node.terms.push_back(parse_term());
        // A single term is handed up as it is, without a wrapping node, so "a=1" ends up as one
        // Compare node.
        return node.terms.size() == 1 ? node.terms.front() : add(std::move(node));
    }
    // Brackets start again at parse_or, which is how "(a=1 || b=2) && c=3" gets the Or below the
    // And. They leave no node of their own.
    std::size_t parse_term() {
        if (eat("(")) {
            auto const inner = parse_or();
            if (!eat(")")) throw FilterError("missing )");
            return inner;
        }
        Node node;
        node.left = operand();
        skip();
        // Longer operators stand before their first characters. If ">" were tried before ">=", the
        // text "a>=5" would leave "=5" to be read as an operand and fail.
        static constexpr std::string_view kOps[] = {"!=", ">=", "<=", "!~", "=", ">", "<", "~"};
        for (auto candidate : kOps) {
            if (eat(candidate)) {
                node.op = candidate;
                break;
            }
        }
        if (node.op.empty()) throw FilterError("missing operator");
        node.right = operand();
        return add(std::move(node));
    }
    // Reads quoted text, a number, true, false, null, or else a field path. The first character
    // decides between quoted text and a bare word.
    Operand operand() {
        skip();
        if (m_i >= m_s.size()) throw FilterError("missing operand");
        char c = m_s[m_i];
        if (c == '\'' || c == '"') {
            ++m_i;
            std::string out;
            while (true) {
                if (m_i >= m_s.size()) throw FilterError("unterminated text");
                char d = m_s[m_i++];
                // A backslash takes the next character as it is, which lets a quote stand inside
                // the text: 'it\'s' gives it's. There are no special escapes, so \n gives the
                // letter n.
                if (d == '\\') {
                    if (m_i >= m_s.size()) throw FilterError("unterminated text");
                    out.push_back(m_s[m_i++]);
                } else if (d == c) {
                    return Operand{std::nullopt, std::move(out)};
                } else {
                    out.push_back(d);
                }
            }
        }
        std::size_t start = m_i;
        while (m_i < m_s.size() && (std::isalnum(static_cast<unsigned char>(m_s[m_i])) || m_s[m_i] == '_' ||
                                    m_s[m_i] == '.' || m_s[m_i] == '@' || m_s[m_i] == '-' || m_s[m_i] == ':'))
            ++m_i;
        std::string word(m_s.substr(start, m_i - start));
        // No accepted character was found, for example when the operand starts with an operator or
        // a bracket. Without this the empty word would be indexed just below.
        if (word.empty()) throw FilterError("bad operand");
        if (word == "true") return Operand{std::nullopt, true};
        if (word == "false") return Operand{std::nullopt, false};
        if (word == "null") return Operand{std::nullopt, nullptr};
        // A field name cannot start with a digit or a minus, since such a word is read as a
        // number. Numbers are kept as doubles, which compare_values uses for both sides anyway.
        if (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-') {
            try {
                return Operand{std::nullopt, std::stod(word)};
            } catch (...) {
                throw FilterError("bad number");
            }
        }
        return Operand{std::move(word), Value()};
    }

    std::string_view m_s;
    std::size_t m_i = 0;
    std::vector<Node> m_nodes;
    std::size_t m_root = 0;
};

// Splits at commas, trims spaces and drops empty parts, so " a, ,b" gives "a" and "b", and empty
// text gives an empty list.
std::vector<std::string> split_commas(std::string const& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is "<=" so that start may stand one past the last character after a trailing
    // comma. substr allows that position and returns empty text, which is then dropped.
    while (start <= s.size()) {
        auto comma = s.find(',', start);
        std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For a part of spaces alone the search finds nothing and this erases the whole part. The
        // next line then gets npos + 1, which is 0, and erases from the start of empty text, which
        // does no harm.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        if (!part.empty()) out.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// "/api/collections/{c}/records[/{id}]" from a batch entry's url.
bool parse_record_url(std::string const& url, std::string& collection, std::optional<std::string>& id) {
    static constexpr std::string_view kPrefix = "/api/collections/";
    std::string_view u(url);
    // When there is no question mark, find gives npos and substr keeps the whole url. Query
    // options of a batch entry are dropped here.
    u = u.substr(0, u.find('?'));
    if (!u.starts_with(kPrefix)) return false;
    u.remove_prefix(kPrefix.size());
    auto slash = u.find('/');
    if (slash == std::string_view::npos) return false;
    // Set before the rest of the url has been checked, so the out parameters mean something only
    // when the function returns true.
    collection = std::string(u.substr(0, slash));
    u.remove_prefix(slash);
    if (u == "/records") {
        id.reset();
        return true;
    }
    if (!u.starts_with("/records/")) return false;
    // 9 is the length of "/records/". The id may arrive percent-encoded, while the collection name
    // is taken as written.
    id = percent_decode(u.substr(9));
    return !id->empty();
}

// The JSON body of a request: the body itself, or the "@jsonPayload" part of a multipart form (as
// the SDK sends batches).
Value json_body(httplib::Request const& req) {
    // Neither parse throws: bad JSON gives a discarded value, for which is_object() is false. The
    // handlers rely on that test to refuse the body instead of catching an exception.
    if (req.is_multipart_form_data() && req.has_file("@jsonPayload"))
        return Value::parse(req.get_file_value("@jsonPayload").content, nullptr, false);
    return Value::parse(req.body, nullptr, false);
}

}  // namespace

// Base64 with the url alphabet and without "=" padding. Bits gather in acc and leave six at a
// time; older bits may shift out at the top, as at most 13 are in use at once.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    // The last bits are filled with zeros on the right. For the single byte "M" (01001101) the
    // first six bits give 19, "T", and the remaining 01 becomes 010000, 16, "Q", so the result is
    // "TQ".
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

// The error shape that the answers here share: code, message and an empty data object, already
// turned into text for set_content.
std::string pb_error_body(int code, std::string const& message) {
    Value body = Value::object();
    body["code"] = code;
    body["message"] = message;
    body["data"] = Value::object();
    return body.dump();
}

// A missing header and an empty one both give empty text. Of a header sent more than once, one
// value is returned.
std::string LoggedRequest::header(std::string const& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

RecordsApi::RecordsApi() = default;

// Ends waiting streams and a held gate through m_stopping, waits for the streams to leave the
// list, and stops the serving last.
RecordsApi::~RecordsApi() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that a waiter cannot test its condition, miss the change, and then
        // sleep through the notification that follows.
        m_stopping = true;
    }
    m_changed.notify_all();
    // Mounted on another server, whose workers outlive this object: every open stream must have
    // ended (its last callback run) before the members go.
    {
        std::unique_lock lock(m_mutex);
        // The list empties when the release callbacks set in on_stream have run. The limit keeps a
        // stuck connection from blocking the destructor for good.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_streams.empty(); });
    }
    m_serving.stop();
}

// Builds the table that both mount and exchange use. The handlers capture this object, so it must
// outlive their use. Order counts, because the first matching route takes the request.
std::vector<RecordsApi::Route> RecordsApi::routes(bool alone) {
    auto bind = [this](void (RecordsApi::*fn)(httplib::Request const&, httplib::Response&)) {
        return [this, fn](httplib::Request const& req, httplib::Response& res) { (this->*fn)(req, res); };
    };
    std::vector<Route> out{
        {"GET", R"(/api/collections/([^/]+)/records)", wrap(bind(&RecordsApi::on_list), true)},
        {"GET", R"(/api/collections/([^/]+)/records/(.+))", wrap(bind(&RecordsApi::on_get), true)},
        {"POST", R"(/api/collections/([^/]+)/records)", wrap(bind(&RecordsApi::on_create), true)},
        {"PATCH", R"(/api/collections/([^/]+)/records/(.+))", wrap(bind(&RecordsApi::on_update), true)},
        {"DELETE", R"(/api/collections/([^/]+)/records/(.+))", wrap(bind(&RecordsApi::on_delete), true)},
        {"POST", "/api/batch", wrap(bind(&RecordsApi::on_batch), true)},
        {"GET", R"(/api/files/.+)", wrap(bind(&RecordsApi::on_file), true)},  // host jobs: stored files
        {"GET", "/api/realtime", wrap(bind(&RecordsApi::on_stream), false)},
        {"POST", "/api/realtime", wrap(bind(&RecordsApi::on_subscribe), true)},
        {"POST", "/mcp", wrap(bind(&RecordsApi::on_agent_endpoint), true)},
    };
    for (auto const* pattern : {R"(/v1/.*)", R"(/api/user/.*)"})
        for (auto const* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
            out.push_back({method, pattern, wrap(bind(&RecordsApi::on_agent_endpoint), true)});
    // This must stay last, since ".*" matches what the routes above match too. It asks for no
    // token, so an unknown path gives 404 and not 401. On a mounted server it is left out, as it
    // would take requests meant for the host's own later routes.
    if (alone) {
        // Alone, the fake also logs (and answers by script, else 404) every other path.
        auto other = wrap([](httplib::Request const&, httplib::Response& res) {
            answer_error(res, 404, "The requested resource wasn't found.");
        }, false);
        for (auto const* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) out.push_back({method, ".*", other});
    }
    return out;
}

// Adds the routes to a server that somebody else runs. Neither m_port nor m_own is set this way,
// so base_url has a meaning only after start.
void RecordsApi::mount(httplib::Server& server) { mount(server, false); }

void RecordsApi::mount(httplib::Server& server, bool alone) {
    for (auto& route : routes(alone)) {
        auto const& m = route.method;
        auto const& p = route.pattern;
        if (m == "GET") server.Get(p, std::move(route.handler));
        else if (m == "POST") server.Post(p, std::move(route.handler));
        else if (m == "PUT") server.Put(p, std::move(route.handler));
        else if (m == "PATCH") server.Patch(p, std::move(route.handler));
        else server.Delete(p, std::move(route.handler));
    }
}

// Give it more workers than the streams a test opens at once: with 4 workers and 4 open streams,
// an ordinary request would wait until one of the streams ends.
int RecordsApi::start(std::size_t workers) {
    m_own = std::make_unique<httplib::Server>();
    // Answers go out at once: written in two pieces, an answer's second piece would otherwise wait for
    // the client's delayed acknowledgement of the first (about 40 ms).
    m_own->set_tcp_nodelay(true);
    // Streams hold a worker each while open.
    m_own->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    mount(*m_own, true);
    m_port = m_serving.start(*m_own);
    return m_port;
}

// Answers a request in the caller's thread, without a socket, by running the same wrapped
// handlers. Logging, scripts and the token check therefore work as over HTTP, and a simulation's
// time source stays in effect.
RecordsApi::Exchanged RecordsApi::exchange(std::string const& method, std::string const& target,
                                           std::vector<std::pair<std::string, std::string>> const& headers,
                                           std::string const& body) {
    // The regular expressions are compiled once and kept for later calls. The table is filled
    // without the lock, so the first call must have returned before another thread makes one.
    if (m_in_process.empty()) {
        for (auto& route : routes(true))
            m_in_process.push_back({route.method, std::regex(route.pattern), std::move(route.handler)});
    }
    httplib::Request req;
    req.method = method;
    req.target = target;
    auto const q = target.find('?');
    // The pattern sees the decoded path, as on the server, while target keeps the raw form that
    // the log and the scripts use. The matches point into req.path, which must not change
    // afterwards.
    req.path = httplib::detail::decode_url(target.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), req.params);
    for (auto const& [name, value] : headers) req.headers.emplace(name, value);
    req.body = body;
    httplib::Response res;
    for (auto const& route : m_in_process) {
        if (route.method != method || !std::regex_match(req.path, req.matches, route.pattern)) continue;
        // Stands for a handler that sets no status, such as on_stream. A server would fill in 200
        // by itself, but here nothing comes after the handler.
        res.status = 200;
        route.handler(req, res);
        // An answer given through a content provider, such as a stream or a cut script, comes back
        // with an empty body, since nothing pulls the provider here.
        return {res.status, res.body};
    }
    return {404, pb_error_body(404, "The requested resource wasn't found.")};
}

void RecordsApi::set_preamble(Value answer) {
    std::lock_guard lock(m_mutex);
    m_preamble = std::move(answer);
}

void RecordsApi::set_replay(Value answer) {
    std::lock_guard lock(m_mutex);
    m_replay = std::move(answer);
}

std::string RecordsApi::base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

// Makes a token with the three parts of a JWT and notes it in m_tokens. The last part is no
// computed signature, just text that differs per token; authorized looks the whole token up and
// does not verify it.
std::string RecordsApi::mint_token(std::string const& user, std::chrono::seconds ttl) {
    std::lock_guard lock(m_mutex);
    std::uint64_t exp = now_seconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(ttl.count(), 0));
    // A negative ttl gives a token that has already expired: -60 puts exp one minute back. The max
    // above keeps the negative count from wrapping when cast to unsigned. A ttl of 0 is refused at
    // once too, because authorized wants exp to lie after the present second.
    if (ttl.count() < 0) exp = now_seconds() - static_cast<std::uint64_t>(-ttl.count());
    Value payload = Value::object();
    payload["collectionId"] = "_pb_users_auth_";
    payload["exp"] = exp;
    payload["id"] = user;
    payload["refreshable"] = true;
    payload["type"] = "auth";
    std::string token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump()) + "." +
                        base64url(fmt::format("sig-{}-{}", ++m_counter, make_id()));
    m_tokens[token] = exp;
    return token;
}

// The token stays in m_tokens, but authorized refuses what is in this set even before it expires.
void RecordsApi::revoke(std::string const& token) {
    std::lock_guard lock(m_mutex);
    m_revoked.insert(token);
}

void RecordsApi::require_auth(bool on) {
    std::lock_guard lock(m_mutex);
    m_require_auth = on;
}

// Stores a record directly: no check of the id's form, of duplicates or of unique fields, and no
// event to the streams. Use write for a change that subscribers should see.
json::Value RecordsApi::put(std::string const& collection, json::Value record) {
    std::lock_guard lock(m_mutex);
    // Lookups read r["id"] on constant records, which needs the key to exist. This and apply_write
    // keep that true for what is stored, so other ways of storing must do the same.
    if (!record.contains("id")) record["id"] = make_id();
    if (!record.contains("created")) record["created"] = pb_now();
    if (!record.contains("updated")) record["updated"] = record["created"];
    m_collections[collection].push_back(record);
    return record;
}

std::vector<json::Value> RecordsApi::records(std::string const& collection) const {
    std::vector<json::Value> out;
    read_records(collection, [&](std::vector<json::Value> const& stored) { out = stored; });
    return out;
}

// Lends the stored list without copying it. The callback runs under the lock, so it should be
// short, must not wait for another request, and must not keep references for later. An unknown
// collection gives an empty list.
void RecordsApi::read_records(std::string const& collection,
                              std::function<void(std::vector<json::Value> const&)> const& read) const {
    static std::vector<json::Value> const kNone;
    std::lock_guard lock(m_mutex);
    auto it = m_collections.find(collection);
    read(it == m_collections.end() ? kNone : it->second);
}

std::optional<json::Value> RecordsApi::record(std::string const& collection, std::string const& id) const {
    std::optional<json::Value> found;
    read_records(collection, [&](std::vector<json::Value> const& stored) {
        auto const it = std::ranges::find_if(stored, [&](json::Value const& r) { return json::text_or_empty(r, "id") == id; });
        if (it != stored.end()) found = *it;
    });
    return found;
}

// Tells shape_locked that the field holds ids of records in the target collection. Without this
// entry an expand of the field is ignored.
void RecordsApi::relation(std::string const& collection, std::string const& field, std::string const& target) {
    std::lock_guard lock(m_mutex);
    m_relations[{collection, field}] = target;
}

// Scripts are tried in the order they were added, so for the same method and path the earlier one
// is used up first. The path has to equal the raw request path without its query; it is no
// pattern.
void RecordsApi::script(std::string method, std::string path, ScriptedAnswer answer, int times) {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back({std::move(method), std::move(path), std::move(answer), times});
}

// Marks the streams and wakes them. Each one leaves the list later, in its own release callback,
// so the methods that report open streams skip the marked ones.
void RecordsApi::drop_realtime() {
    {
        std::lock_guard lock(m_mutex);
        for (auto& s : m_streams) s->dropped = true;
    }
    m_changed.notify_all();
}

// Counts down in on_stream, one for each attempt to open a stream. Streams already open are not
// touched.
void RecordsApi::refuse_realtime(int count, int status) {
    std::lock_guard lock(m_mutex);
    m_refuse = count;
    m_refuse_status = status;
}

// Queues the bytes as they are, without the id, event and data framing, so that a test can send
// broken or split messages. Subscriptions play no part.
void RecordsApi::push_raw(std::string const& bytes) {
    {
        std::lock_guard lock(m_mutex);
        for (auto& s : m_streams) s->outbox.push_back(bytes);
    }
    m_changed.notify_all();
}

// Sends the event without touching the stored records, so it can announce something that a later
// read does not show.
void RecordsApi::emit(std::string const& collection, std::string const& action, json::Value const& record) {
    std::lock_guard lock(m_mutex);
    broadcast_locked(collection, action, record);
}

void RecordsApi::send_connect(bool on) {
    std::lock_guard lock(m_mutex);
    m_send_connect = on;
}

std::size_t RecordsApi::open_streams() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_streams, [](auto const& s) { return !s->dropped; }));
}

// Counts what still waits in the outboxes. A piece is taken out before it is written, so 0 does
// not mean that the client has received everything.
std::size_t RecordsApi::unsent_bytes() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (auto const& s : m_streams)
        if (!s->dropped)
            for (auto const& piece : s->outbox) n += piece.size();
    return n;
}

std::vector<std::string> RecordsApi::client_ids() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (auto const& s : m_streams)
        if (!s->dropped) ids.push_back(s->client_id);
    return ids;
}

std::vector<std::string> RecordsApi::subscriptions(std::string const& client_id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& s : m_streams)
        if (s->client_id == client_id) return s->topics;
    return {};
}

std::vector<LoggedRequest> RecordsApi::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

// Returns the entries from that position on. A start past the end gives an empty list, as the
// iterators below would otherwise form an invalid range. Positions start again at 0 after
// clear_log.
std::vector<LoggedRequest> RecordsApi::log_from(std::size_t first) const {
    std::lock_guard lock(m_mutex);
    if (first >= m_log.size()) return {};
    return {m_log.begin() + static_cast<std::ptrdiff_t>(first), m_log.end()};
}

std::vector<LoggedRequest> RecordsApi::log_of(std::string const& method, std::string const& path_prefix) const {
    std::lock_guard lock(m_mutex);
    std::vector<LoggedRequest> out;
    for (auto const& r : m_log)
        if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
    return out;
}

void RecordsApi::clear_log() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

// Asks every 5 ms without holding the lock, so the condition may call the reading methods of this
// object. It asks at least once, even with a limit of 0. The limit runs in real time, not in that
// of a simulation.
bool RecordsApi::wait_until(std::function<bool(RecordsApi const&)> const& ready, std::chrono::milliseconds limit) const {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!ready(*this)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The order of the steps is part of the behaviour: a request is logged before it can be held or
// refused, and a script answers even a request without a valid token.
RecordsApi::Handler RecordsApi::wrap(Handler inner, bool needs_auth) {
    return [this, inner = std::move(inner), needs_auth](httplib::Request const& req, httplib::Response& res) {
        auto const number = record_request(req);
        pass_gate(req);  // host jobs: a request held until the test lets it go
        if (scripted(req, res)) return record_answer(number, req, res);
        if (needs_auth && !authorized(req)) {
            answer_error(res, 401, "The request requires valid record authorization token.");
            return;
        }
        inner(req, res);
        record_answer(number, req, res);
    };
}

// Keeps the body sent for one record, by the number that record_request gave. A request refused
// for its token does not come here, so its entry has no answer.
void RecordsApi::record_answer(std::uint64_t number, httplib::Request const& req, httplib::Response const& res) {
    // A record's read alone: lists may be long and are read often.
    if (req.method != "GET" || req.target.find("/records/") == std::string::npos) return;
    std::lock_guard lock(m_mutex);
    // Searched from the end because the request is usually recent. If clear_log ran in the
    // meantime, the number is not found and the answer is dropped; m_logged is not reset, so an
    // old number cannot hit a newer entry.
    for (auto it = m_log.rbegin(); it != m_log.rend(); ++it)
        if (it->number == number) {
            it->answer = res.body;
            return;
        }
}

// Logs the request before it is answered. A test can therefore see an entry here while its handler
// is still waiting or has not started.
std::uint64_t RecordsApi::record_request(httplib::Request const& req) {
    LoggedRequest entry;
    entry.method = req.method;
    auto q = req.target.find('?');
    entry.path = req.target.substr(0, q);
    entry.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    entry.headers = req.headers;
    entry.body = req.body;
    entry.at = agent::Clock::now();
    std::uint64_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        number = entry.number = ++m_logged;
        m_log.push_back(std::move(entry));
    }
    m_changed.notify_all();
    return number;
}

// Takes the first matching script and returns false when there is none, which lets the normal
// handler run. The answer is copied under the lock, so the delay afterwards does not hold up other
// requests.
bool RecordsApi::scripted(httplib::Request const& req, httplib::Response& res) {
    std::optional<ScriptedAnswer> answer;
    {
        std::lock_guard lock(m_mutex);
        auto path = req.target.substr(0, req.target.find('?'));
        for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
            if (it->method != req.method || it->path != path) continue;
            answer = it->answer;
            // The count drops by one for each use and the script goes when it reaches 0. With
            // times = 2 the third request gets the normal answer.
            if (--it->times <= 0) m_scripts.erase(it);
            break;
        }
    }
    if (!answer) return false;
    if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
    res.status = answer->status;
    for (auto const& [name, value] : answer->headers) res.set_header(name, value);
    if (answer->cut) {
        // Shared because the provider runs after this function has returned, when the local answer
        // is gone. A body of 20 bytes is announced as 1020, so the client notices that the answer
        // was cut.
        auto body = std::make_shared<std::string>(answer->body);
        res.set_content_provider(body->size() + 1000, answer->content_type,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(body->data(), body->size());
                                     return false;  // the rest never comes: the connection closes
                                 });
    } else if (!answer->body.empty() || answer->status != 204) {
        // Skipped for a 204 with an empty body, which should carry no content type. Other statuses
        // get their content even when it is empty.
        res.set_content(answer->body, answer->content_type);
    }
    return true;
}

// Paths under /v1/ want "Bearer " before the token, the others the bare token. A bearer header on
// an /api/ path therefore fails, because the whole value is looked up.
bool RecordsApi::authorized(httplib::Request const& req) {
    std::lock_guard lock(m_mutex);
    if (!m_require_auth) return true;
    std::string value = req.get_header_value("Authorization");
    bool const v1 = req.target.starts_with("/v1/");
    if (v1) {
        if (!value.starts_with("Bearer ")) return false;
        value = value.substr(7);
    }
    auto it = m_tokens.find(value);
    if (it == m_tokens.end() || m_revoked.contains(value)) return false;
    return it->second > now_seconds();
}

// Works on its own copy of the record, so the stored one stays as it was. expand runs first and
// fields second: once fields are given, the expanded records stay only if "expand" is named among
// them, as in "id,expand".
json::Value RecordsApi::shape_locked(std::string const& collection, json::Value record, std::string const& fields,
                                     std::string const& expand) const {
    if (!expand.empty()) {
        Value expanded = Value::object();
        for (auto const& field : split_commas(expand)) {
            auto rel = m_relations.find({collection, field});
            if (rel == m_relations.end() || !record.contains(field)) continue;
            auto target = m_collections.find(rel->second);
            if (target == m_collections.end()) continue;
            // Ids without a record are left out quietly. A list field then yields a shorter or
            // empty list, and a single reference yields no entry.
            auto find = [&](Value const& id) -> std::optional<Value> {
                for (auto const& r : target->second)
                    if (r["id"] == id) return r;
                return std::nullopt;
            };
            Value const& ids = record[field];
            if (ids.is_array()) {
                Value list = Value::array();
                for (auto const& id : ids)
                    if (auto r = find(id)) list.push_back(*r);
                expanded[field] = list;
            } else if (auto r = find(ids)) {
                expanded[field] = *r;
            }
        }
        if (!expanded.empty()) record["expand"] = expanded;
    }
    if (fields.empty()) return record;
    // Only whole top-level names count: "extra" picks that object complete, while "extra.a" picks
    // nothing. "*" keeps the full record.
    auto wanted = split_commas(fields);
    if (std::ranges::find(wanted, "*") != wanted.end()) return record;
    Value picked = Value::object();
    for (auto const& [key, value] : record.items())
        if (std::ranges::find(wanted, key) != wanted.end()) picked[key] = value;
    return picked;
}

void RecordsApi::on_list(httplib::Request const& req, httplib::Response& res) {
    std::string const collection = req.matches[1];
    // A missing parameter and one that does not start with a number both give the fallback. The
    // clamps below then bring the value into range, so perPage=0 becomes 1 and perPage=5000
    // becomes 1000.
    auto num = [&](char const* key, long fallback) {
        if (!req.has_param(key)) return fallback;
        try {
            return std::stol(req.get_param_value(key));
        } catch (...) {
            return fallback;
        }
    };
    long const page = std::max(1L, num("page", 1));
    long const per_page = std::clamp(num("perPage", 30), 1L, 1000L);
    bool const skip_total = req.get_param_value("skipTotal") == "1" || req.get_param_value("skipTotal") == "true";
    std::string const filter = req.get_param_value("filter");
    std::string const sort = req.get_param_value("sort");

    std::lock_guard lock(m_mutex);
    // Holds pointers into the stored list to avoid copying records. They are good only under the
    // lock, which is why the answer is built before it is released.
    std::vector<Value const*> matching;
    auto it = m_collections.find(collection);
    if (it != m_collections.end()) {
        // The filter is read at the first record, so that a collection without any answers an empty
        // list whatever its filter says.
        std::optional<Filter> compiled;
        for (auto const& r : it->second) {
            try {
                if (!filter.empty() && !compiled) compiled.emplace(filter);
                if (!compiled || compiled->matches(r)) matching.push_back(&r);
            } catch (FilterError const&) {
                answer_error(res, 400, "Something went wrong while processing your request. Invalid filter parameters.");
                return;
            }
        }
    }
    // Earlier keys decide first: "-created,title" sorts by created descending and uses title where
    // created is equal. Records equal in every key stay in stored order, thanks to the stable
    // sort.
    std::vector<std::pair<std::string, bool>> keys;  // each field, and whether it sorts descending
    for (auto key : split_commas(sort)) {
        bool desc = key.starts_with('-');
        if (desc || key.starts_with('+')) key.erase(0, 1);
        keys.emplace_back(std::move(key), desc);
    }
    if (!keys.empty())
        std::ranges::stable_sort(matching, [&](Value const* a, Value const* b) {
            for (auto const& [key, desc] : keys) {
                int c = compare_values(lookup(*a, key), lookup(*b, key));
                if (c != 0) return desc ? c > 0 : c < 0;
            }
            return false;
        });
    Value body = Value::object();
    body["page"] = page;
    body["perPage"] = per_page;
    long const total = static_cast<long>(matching.size());
    body["totalItems"] = skip_total ? -1 : total;
    // Rounds up: 31 records at 30 per page give (31 + 29) / 30 = 2 pages, and an empty result
    // gives 0.
    body["totalPages"] = skip_total ? -1 : (total + per_page - 1) / per_page;
    Value items = Value::array();
    // For page 2 of those 31 records, i runs from 30 up to min(31, 60), which is one item. A page
    // past the end gives an empty list and still answers 200.
    for (long i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i)
        items.push_back(shape_locked(collection, *matching[static_cast<std::size_t>(i)], req.get_param_value("fields"),
                                     req.get_param_value("expand")));
    body["items"] = items;
    answer_json(res, 200, body);
}

// Arms a fault that waits for an update carrying a relay claim in this collection. on_update notes
// the record's id, and reads of that record then fail with the given status until lifted returns
// true. A second call replaces the fault and starts over; an empty lifted keeps it in force.
void RecordsApi::fail_reads_after_claim(std::string collection, std::function<bool()> lifted, int status) {
    std::lock_guard lock(m_mutex);
    m_claim_fault = ClaimReadFault{std::move(collection), std::move(lifted), status, {}, false};
}

std::size_t RecordsApi::refused_reads() const {
    std::lock_guard lock(m_mutex);
    return m_refused_reads;
}

bool RecordsApi::refused_after_claim(std::string const& collection, std::string const& id, httplib::Response& res) {
    std::function<bool()> lifted;
    {
        std::lock_guard lock(m_mutex);
        auto const& f = m_claim_fault;
        // Until a claim has been seen, record is empty and equals no requested id, as the route's
        // pattern wants at least one character.
        if (!f || f->over || f->record != id || f->collection != collection) return false;
        lifted = f->lifted;
    }
    bool const over = lifted && lifted();  // asked without the lock: it may take its time
    std::lock_guard lock(m_mutex);
    if (over) {
        // Final: lifted is not asked again, and later reads go through even if it would return
        // false once more.
        m_claim_fault->over = true;
        return false;
    }
    ++m_refused_reads;
    answer_error(res, m_claim_fault->status, "Service unavailable.");
    return true;
}

void RecordsApi::on_get(httplib::Request const& req, httplib::Response& res) {
    std::string const collection = req.matches[1];
    std::string const id = req.matches[2];
    // Comes before the lock is taken, because this call takes the lock itself and lets it go while
    // it asks lifted.
    if (refused_after_claim(collection, id, res)) return;
    std::lock_guard lock(m_mutex);
    auto it = m_collections.find(collection);
    if (it != m_collections.end()) {
        for (auto const& r : it->second) {
            if (r["id"] == id) {
                answer_json(res, 200,
                            shape_locked(collection, r, req.get_param_value("fields"), req.get_param_value("expand")));
                return;
            }
        }
    }
    answer_error(res, 404, "The requested resource wasn't found.");
}

namespace {

// One write applied to `records`; an error message when it cannot be.
std::optional<std::string> apply_write(std::vector<Value>& records, std::string const& method,
                                       std::optional<std::string> const& id, Value const& body, Value& result,
                                       std::string& action) {
    // result and action are set on success alone; on an error the records stay as they were.
    // Callers hold the lock and check unique fields beforehand, since that check is not made here.
    if (method == "POST") {
        if (!body.is_object()) return "Failed to load the submitted data due to invalid formatting.";
        Value record = body;
        // An empty id counts as none. An id that the client chose is kept, but has to be 15
        // characters of a-z and 0-9 and not yet taken.
        if (!record.contains("id") || record["id"] == "") record["id"] = make_id();
        if (!record["id"].is_string() || !valid_id(record["id"].get<std::string>()))
            return "Failed to create record.";
        for (auto const& r : records)
            if (r["id"] == record["id"]) return "Failed to create record.";
        // Written after the body was copied, so created and updated values sent by the client are
        // replaced.
        record["created"] = pb_now();
        record["updated"] = record["created"];
        records.push_back(record);
        result = record;
        action = "create";
        return std::nullopt;
    }
    if (!id) return "The requested resource wasn't found.";
    auto it = std::ranges::find_if(records, [&](Value const& r) { return r["id"] == *id; });
    if (it == records.end()) return "The requested resource wasn't found.";
    if (method == "PATCH" || method == "PUT") {
        if (!body.is_object()) return "Failed to load the submitted data due to invalid formatting.";
        // A shallow merge: a nested object in the body replaces the stored one as a whole, and a
        // null is stored as null instead of removing the field. The id cannot be changed, which
        // keeps it unique.
        for (auto const& [key, value] : body.items())
            if (key != "id") (*it)[key] = value;
        (*it)["updated"] = pb_now();
        result = *it;
        action = "update";
        return std::nullopt;
    }
    if (method == "DELETE") {
        // Copied before the erase, because subscribers still get the deleted record and erase
        // makes the iterator invalid.
        result = *it;
        records.erase(it);
        action = "delete";
        return std::nullopt;
    }
    return "Unsupported batch method.";
}

}  // namespace

void RecordsApi::on_create(httplib::Request const& req, httplib::Response& res) {
    std::string const collection = req.matches[1];
    Value body = json_body(req);
    std::lock_guard lock(m_mutex);
    // A body that could not be parsed passes this check and is refused by apply_write, which gives
    // the 400.
    if (auto field = unique_violation_locked(m_collections, collection, body, std::nullopt)) {
        answer_not_unique(res, *field);
        return;
    }
    Value result;
    std::string action;
    if (auto err = apply_write(m_collections[collection], "POST", std::nullopt, body, result, action)) {
        answer_error(res, 400, *err);
        return;
    }
    // Sent under the same lock as the write, so the streams see events in the order in which the
    // records changed.
    broadcast_locked(collection, action, result);
    Value answer = shape_locked(collection, result, req.get_param_value("fields"), "");
    // Counts down the answers that leave out the id. The record itself is stored with its id and
    // was broadcast with it, so a client can still find it.
    if (m_hide_ids > 0 && --m_hide_ids >= 0) answer.erase("id");
    answer_json(res, 200, answer);
}

void RecordsApi::on_update(httplib::Request const& req, httplib::Response& res) {
    std::string const collection = req.matches[1];
    std::string const id = req.matches[2];
    Value body = json_body(req);
    std::lock_guard lock(m_mutex);
    if (auto field = unique_violation_locked(m_collections, collection, body, id)) {
        answer_not_unique(res, *field);
        return;
    }
    Value result;
    std::string action;
    if (auto err = apply_write(m_collections[collection], "PATCH", id, body, result, action)) {
        // The status follows from the beginning of the message that apply_write returns. Changing
        // the words there would turn a 404 into a 400.
        answer_error(res, err->starts_with("The requested") ? 404 : 400, *err);
        return;
    }
    // Takes the first claim alone: once record is set, claims on other records no longer move the
    // fault. It comes after the write, so a refused update does not trigger it.
    if (auto& f = m_claim_fault; f && f->record.empty() && f->collection == collection && body.contains("extra") &&
                                 body["extra"].is_object() && body["extra"].contains("relay_claim"))
        f->record = id;
    broadcast_locked(collection, action, result);
    answer_json(res, 200, shape_locked(collection, result, req.get_param_value("fields"), ""));
}

// Lets a test write as a client would, with an event to the streams: an id means an update, none
// means a create. Unique fields, hidden ids and the claim fault belong to the HTTP handlers and do
// not apply here.
std::expected<Value, std::string> RecordsApi::write(std::string const& collection, std::optional<std::string> const& id,
                                                   Value const& body) {
    std::lock_guard lock(m_mutex);
    Value result;
    std::string action;
    if (auto err = apply_write(m_collections[collection], id ? "PATCH" : "POST", id, body, result, action))
        return std::unexpected(*err);
    broadcast_locked(collection, action, result);
    return result;
}

void RecordsApi::on_delete(httplib::Request const& req, httplib::Response& res) {
    std::string const collection = req.matches[1];
    std::string const id = req.matches[2];
    std::lock_guard lock(m_mutex);
    Value result;
    std::string action;
    // With this method and an id given, the one possible error is a missing record, hence the
    // fixed 404.
    if (auto err = apply_write(m_collections[collection], "DELETE", id, nullptr, result, action)) {
        answer_error(res, 404, *err);
        return;
    }
    broadcast_locked(collection, action, result);
    res.status = 204;
}

void RecordsApi::on_batch(httplib::Request const& req, httplib::Response& res) {
    Value body = json_body(req);
    if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array()) {
        answer_error(res, 400, "Failed to load the submitted data due to invalid formatting.");
        return;
    }
    std::lock_guard lock(m_mutex);
    // Writes go to a full copy, which a failed entry simply abandons. Later entries are checked
    // against this copy too, so two creates with the same unique value in one batch clash.
    auto staged = m_collections;  // all or nothing
    Value answers = Value::array();
    struct Event {
        std::string collection, action;
        Value record;
    };
    // Held back until the batch has succeeded, since an event sent earlier could not be taken back
    // if a later entry failed.
    std::vector<Event> events;
    std::size_t index = 0;
    for (auto const& entry : body["requests"]) {
        std::string method = entry.value("method", "");
        std::string url = entry.value("url", "");
        std::string collection;
        std::optional<std::string> id;
        Value result;
        std::string action;
        std::optional<std::string> err;
        if (!parse_record_url(url, collection, id)) err = "Invalid batch request url.";
        else if (auto field = unique_violation_locked(staged, collection, entry.contains("body") ? entry["body"] : Value(),
                                                      method == "POST" ? std::nullopt : id)) {
            answer_not_unique(res, *field);
            return;
        } else err = apply_write(staged[collection], method, id, entry.contains("body") ? entry["body"] : Value(), result, action);
        if (err) {
            Value data = Value::object();
            Value failed = Value::object();
            failed["code"] = "batch_request_failed";
            failed["message"] = "Batch request failed.";
            failed["response"] = Value::parse(pb_error_body(400, *err));
            // The failed entry is named by its position from 0, as text: a failure in the third
            // entry appears under "2". Entries after it are not tried.
            data["requests"][std::to_string(index)] = failed;
            Value error = Value::object();
            error["code"] = 400;
            error["message"] = "Batch transaction failed.";
            error["data"] = data;
            answer_json(res, 400, error);
            return;
        }
        Value one = Value::object();
        one["status"] = action == "delete" ? 204 : 200;
        if (action != "delete") one["body"] = result;
        if (action == "create" && m_hide_ids > 0 && --m_hide_ids >= 0) one["body"].erase("id");
        answers.push_back(one);
        events.push_back({collection, action, result});
        ++index;
    }
    // The batch takes effect here in one step. The lock has been held since the copy was made, so
    // no other write can be lost by replacing everything.
    m_collections = std::move(staged);
    for (auto const& e : events) broadcast_locked(e.collection, e.action, e.record);
    // Replaces the list of answers by an empty object, to show how a client copes with an
    // unexpected shape. The writes above remain in force.
    if (m_batch_objects > 0 && --m_batch_objects >= 0) answers = Value::object();
    answer_json(res, 200, answers);
}

void RecordsApi::broadcast_locked(std::string const& collection, std::string const& action, json::Value const& record) {
    for (auto& s : m_streams) {
        if (s->dropped) continue;
        for (auto const& topic : s->topics) {
            // Options after the question mark do not affect the match, but the event line below
            // carries the full topic, so that the client can tie it to what it subscribed to.
            std::string base = topic.substr(0, topic.find('?'));
            bool const match = base == collection + "/*" || base == collection ||
                               (record.contains("id") && record["id"].is_string() &&
                                base == collection + "/" + record["id"].get<std::string>());
            if (!match) continue;
            Value data = Value::object();
            data["action"] = action;
            data["record"] = record;
            // The JSON text fits on one data line because dump escapes line breaks inside strings.
            // The empty line at the end closes the event.
            s->outbox.push_back(fmt::format("id:{}\nevent:{}\ndata:{}\n\n", s->client_id, topic, data.dump()));
        }
    }
    m_changed.notify_all();
}

// Registers a stream and hands httplib two callbacks, one that writes and one that cleans up. Both
// share ownership of the stream, so it lives on after leaving m_streams until they are gone.
void RecordsApi::on_stream(httplib::Request const&, httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
        std::lock_guard lock(m_mutex);
        if (m_refuse > 0) {
            --m_refuse;
            answer_error(res, m_refuse_status, "The realtime service is not available.");
            return;
        }
        stream->client_id = make_id() + make_id().substr(0, 5);
        if (m_send_connect) {
            Value data = Value::object();
            data["clientId"] = stream->client_id;
            // Queued before the stream joins m_streams, so the connect message comes ahead of
            // whatever is broadcast or pushed later.
            stream->outbox.push_back(fmt::format("id:{}\nevent:PB_CONNECT\ndata:{}\n\n", stream->client_id, data.dump()));
        }
        m_streams.push_back(stream);
    }
    m_changed.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(m_mutex);
            // Wakes after 50 ms even when nothing has come and then returns true without writing,
            // so that httplib gets control back regularly and can end the loop when its server
            // stops.
            m_changed.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return !stream->outbox.empty() || stream->dropped || m_stopping; });
            if (stream->dropped || m_stopping) return false;  // cut the connection
            while (!stream->outbox.empty()) {
                std::string piece = std::move(stream->outbox.front());
                stream->outbox.pop_front();
                // Writing may block on a slow client, and with the lock held that would stop all
                // other requests. The piece has already been taken out of the outbox, so new ones
                // can be added meanwhile.
                lock.unlock();
                if (!sink.write(piece.data(), piece.size())) {
                    lock.lock();
                    stream->dropped = true;
                    return false;
                }
                lock.lock();
            }
            return true;
        },
        [this, stream](bool) {
            {
                std::lock_guard lock(m_mutex);
                stream->dropped = true;
                // Runs when the connection is over, however it ended. The destructor waits for
                // exactly this removal.
                std::erase(m_streams, stream);
            }
            m_changed.notify_all();
        });
}

void RecordsApi::on_subscribe(httplib::Request const& req, httplib::Response& res) {
    Value body = json_body(req);
    if (!body.is_object() || !body.contains("clientId") || !body["clientId"].is_string()) {
        answer_error(res, 400, "Failed to load the submitted data due to invalid formatting.");
        return;
    }
    std::string const id = body["clientId"].get<std::string>();
    std::lock_guard lock(m_mutex);
    for (auto& s : m_streams) {
        if (s->client_id != id || s->dropped) continue;
        // A subscription request replaces the former topics instead of adding to them. Without a
        // list the stream stays open and gets no more record events.
        s->topics.clear();
        if (body.contains("subscriptions") && body["subscriptions"].is_array())
            for (auto const& t : body["subscriptions"])
                if (t.is_string()) s->topics.push_back(t.get<std::string>());
        res.status = 204;
        m_changed.notify_all();
        return;
    }
    answer_error(res, 404, "Missing or invalid client id.");
}

// The field may be a dotted path. Records already stored are not checked; the rule applies to
// creates, updates and batch entries that come over HTTP.
void RecordsApi::unique(std::string const& collection, std::string const& field) {
    std::lock_guard lock(m_mutex);
    m_unique.emplace_back(collection, field);
}

void RecordsApi::hide_created_ids(int times) {
    std::lock_guard lock(m_mutex);
    m_hide_ids = times;
}

void RecordsApi::answer_batches_with_object(int times) {
    std::lock_guard lock(m_mutex);
    m_batch_objects = times;
}

// Returns the first field whose value is already taken. The collections are passed in so that a
// batch can check its staged copy in place of the live records.
std::optional<std::string> RecordsApi::unique_violation_locked(
    std::map<std::string, std::vector<json::Value>> const& collections, std::string const& collection,
    json::Value const& body, std::optional<std::string> const& id) const {
    if (!body.is_object()) return std::nullopt;
    auto records = collections.find(collection);
    for (auto const& [name, field] : m_unique) {
        if (name != collection) continue;
        Value mine = lookup(body, field);
        // A missing or null value does not clash, so an update that leaves the field out passes.
        // Empty text is a value like others: two records cannot both hold it.
        if (mine.is_null() || records == collections.end()) continue;
        for (auto const& r : records->second) {
            // An update may send the value the record already has, so the record is not compared
            // with itself.
            if (id && r["id"] == *id) continue;
            if (lookup(r, field) == mine) return field;
        }
    }
    return std::nullopt;
}

// Puts the failure under data by field name, where a client looks for the cause of a refused
// field. Updates get the same message as creates.
void RecordsApi::answer_not_unique(httplib::Response& res, std::string const& field) const {
    Value failed = Value::object();
    failed["code"] = "validation_not_unique";
    failed["message"] = "Value must be unique.";
    Value error = Value::object();
    error["code"] = 400;
    error["message"] = "Failed to create record.";
    error["data"][field] = failed;
    answer_json(res, 400, error);
}

namespace {
std::string token_user(std::string token);  // below, with the host jobs' routes
}  // namespace

void RecordsApi::on_agent_endpoint(httplib::Request const& req, httplib::Response& res) {
    // Asked first and without the lock, which it takes itself. When it returns false, it has left
    // the answer untouched.
    if (on_host_job_route(req, res)) return;
    std::string const path = req.target.substr(0, req.target.find('?'));
    if (req.method == "GET" && path == "/api/user/agents") {
        answer_json(res, 200, Value::parse(R"({"agents":[]})"));
        return;
    }
    if (req.method == "GET" && path == "/v1/users/me") {
        answer_json(res, 200, Value{{"id", token_user(req.get_header_value("Authorization"))}});
        return;
    }
    if (req.method == "POST" && path.starts_with("/v1/boards/") && path.ends_with("/agents")) {
        answer_json(res, 200, Value::object());
        return;
    }
    if (path == "/v1/ai/assistant/preamble" || path == "/v1/ai/assistant/replay" || path == "/mcp") {
        Value body;
        {
            std::lock_guard lock(m_mutex);
            body = path == "/mcp" ? Value::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})")
                   : path == "/v1/ai/assistant/replay" ? m_replay : m_preamble;
        }
        answer_json(res, 200, body);
        return;
    }
    if (req.method == "POST" && path == "/api/user/tokens") {
        std::string user;
        {
            std::lock_guard lock(m_mutex);
            std::string value = req.get_header_value("Authorization");
            for (auto const& [token, exp] : m_tokens) {
                (void)exp;
                if (token == value) user = "user";
            }
        }
        Value body = Value::object();
        // Called after the block above has released the lock, because mint_token takes it too.
        body["raw_token"] = mint_token(user.empty() ? "user" : user, std::chrono::hours(1));
        answer_json(res, 200, body);
        return;
    }
    answer_error(res, 404, "The requested resource wasn't found.");
}

namespace {

// The "id" claim of a token minted here ("" when it cannot be read).
std::string token_user(std::string token) {
    if (token.starts_with("Bearer ")) token = token.substr(7);
    auto const first = token.find('.');
    // Starting from npos finds nothing, so a token without dots leaves both positions at npos and
    // the next line returns empty text.
    auto const second = token.find('.', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    std::string const part = token.substr(first + 1, second - first - 1);
    std::string bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    // The reverse of base64url: six bits in, eight bits out. For "TQ" acc becomes 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77, "M"; the four zero bits left over are dropped.
    for (char c : part) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        // Padding and the "+" and "/" of plain base64 count as unreadable, as base64url does not
        // produce them.
        if (v < 0) return {};
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    Value payload = Value::parse(bytes, nullptr, false);
    if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_string()) return {};
    return payload["id"].get<std::string>();
}

}  // namespace

// The key is the complete request path without its query, and it has to begin with /api/files/ for
// the route to reach it. A second call for the same path replaces the bytes.
void RecordsApi::put_file(std::string const& path, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_files[path] = std::make_shared<std::string const>(std::move(bytes));
}

void RecordsApi::set_roots(json::Value items) {
    std::lock_guard lock(m_mutex);
    m_roots = std::move(items);
}

void RecordsApi::set_user_agents(std::string const& user, json::Value agents) {
    std::lock_guard lock(m_mutex);
    m_user_agents[user] = std::move(agents);
}

void RecordsApi::set_kickoffs(json::Value items) {
    std::lock_guard lock(m_mutex);
    m_kickoffs = std::move(items);
}

// Sets up one gate for the next request with this method and path. There is a single gate, so a
// new call replaces one that has not been reached yet.
void RecordsApi::gate(std::string method, std::string path) {
    std::lock_guard lock(m_mutex);
    m_gate.emplace(std::move(method), std::move(path));
    m_gate_waiting = false;
    m_gate_open = false;
}

bool RecordsApi::at_gate() const {
    std::lock_guard lock(m_mutex);
    return m_gate_waiting;
}

// May be called before the request arrives: the flag stays set, and the request then passes
// without waiting.
void RecordsApi::open_gate() {
    {
        std::lock_guard lock(m_mutex);
        m_gate_open = true;
    }
    m_changed.notify_all();
}

void RecordsApi::pass_gate(httplib::Request const& req) {
    std::unique_lock lock(m_mutex);
    if (!m_gate || m_gate->first != req.method || m_gate->second != req.target.substr(0, req.target.find('?'))) return;
    // Cleared at once, so the gate holds one request and later ones of the same kind go past it
    // while the first still waits.
    m_gate.reset();
    m_gate_waiting = true;
    // The wait gives up the lock, so other requests go on. After 30 seconds the request continues
    // even if nobody opened the gate, which keeps a failed test from hanging.
    m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_gate_open || m_stopping; });
    m_gate_waiting = false;
}

void RecordsApi::on_file(httplib::Request const& req, httplib::Response& res) {
    std::string const path = req.target.substr(0, req.target.find('?'));
    // Sharing the bytes lets the answer be built after the lock is released, even if put_file
    // replaces the file in between.
    std::shared_ptr<std::string const> bytes;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_files.find(path); it != m_files.end()) bytes = it->second;
    }
    if (!bytes) {
        answer_error(res, 404, "The requested resource wasn't found.");
        return;
    }
    res.status = 200;
    res.set_content(*bytes, "application/octet-stream");
}

// Holds the lock throughout, since its answers come from members; the helpers it calls take no
// lock. Returning true means that res has been filled.
bool RecordsApi::on_host_job_route(httplib::Request const& req, httplib::Response& res) {
    std::string const path = req.target.substr(0, req.target.find('?'));
    std::lock_guard lock(m_mutex);
    if (req.method == "GET" && path == "/v1/helpers/roots") {
        Value body = Value::object();
        // Until set_roots has been called with something, the answer has no "items" at all, which
        // differs from an empty list.
        if (!m_roots.is_null()) body["items"] = m_roots;
        answer_json(res, 200, body);
        return true;
    }
    if (req.method == "GET" && path == "/api/user/agents") {
        Value body = Value::object();
        // The user comes out of the token itself, so one fake can serve different agents to
        // different users. An unknown user gets an empty list.
        auto it = m_user_agents.find(token_user(req.get_header_value("Authorization")));
        body["agents"] = it == m_user_agents.end() ? Value::array() : it->second;
        answer_json(res, 200, body);
        return true;
    }
    if (req.method == "GET" && path == "/v1/agent-kickoffs/mine") {
        Value body = Value::object();
        body["items"] = m_kickoffs;
        answer_json(res, 200, body);
        return true;
    }
    static std::string const kKickoffs = "/v1/agent-kickoffs/";
    if (req.method == "POST" && path.starts_with(kKickoffs) && (path.ends_with("/claim") || path.ends_with("/defer"))) {
        bool const claim = path.ends_with("/claim");
        // "/claim" and "/defer" both have 6 characters, so the same length is cut for either.
        // "/v1/agent-kickoffs/k1/claim" has 27 characters, and 27 - 19 - 6 = 2 leaves "k1".
        std::string const id = percent_decode(path.substr(kKickoffs.size(), path.size() - kKickoffs.size() - 6));
        Value body = Value::object();
        if (claim) {
            Value sent = json_body(req);
            Value device = sent.is_object() && sent.contains("device") ? sent["device"] : Value();
            // Kickoff claims held by the first device.
            if (m_first_claim) {
                std::string const asking = device.is_string() ? device.get<std::string>() : std::string();
                // emplace does not overwrite, so held points to the first device that asked,
                // whether now or earlier. That device may claim again and is granted it; another
                // one is told who holds the kickoff.
                auto const [held, first] = m_kickoff_holders.emplace(id, asking);
                if (!first && held->second != asking) {
                    body["claimed"] = false;
                    body["device"] = held->second;
                    answer_json(res, 200, body);
                    return true;
                }
            }
            body["claimed"] = true;
            body["kickoff"] = id;
            body["device"] = device;
        }
        // For a defer this is an empty object, and nothing is remembered about it.
        answer_json(res, 200, body);
        return true;
    }
    if (req.method == "POST" && path.starts_with("/v1/agent-changes/") && path.ends_with("/answer")) {
        answer_json(res, 200, Value::object());
        return true;
    }
    return false;
}

// While off, claims are granted to whoever asks and no holder is noted. Turning it off keeps the
// holders noted so far, and they count again once it is turned on.
void RecordsApi::claim_first_device_only(bool on) {
    std::lock_guard lock(m_mutex);
    m_first_claim = on;
}

}  // namespace palvenor::fakes
