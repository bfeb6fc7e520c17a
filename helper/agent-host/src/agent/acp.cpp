/*
 * Reads and writes the JSON-RPC lines exchanged with an agent and builds the objects they carry.
 * An incoming line is trimmed and read with simdjson; where that reader fails, or may give another
 * number than the JSON layer, the same text is read again by the general path, whose answer
 * stands. Either way the result is a request, a notification, a response or nothing, and owns its
 * values. The simdjson parser and its buffer are kept per thread and cut back after each line. The
 * remaining functions build session, permission and elicitation parameters and pick out the MCP
 * servers that count as the app's own.
 */
#include "helper/agent-host/src/agent/acp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

// The general path takes 127 levels and refuses 128. simdjson gets the same number as its limit,
// but a line it finds too deep still goes to the general path, which counts for itself.
constexpr int kMaxNesting = 127;

// Deepest nesting of arrays and objects, strings skipped.
int nesting_depth(std::string_view s) {
    // For {"a":["[["]} the answer is 2, as the brackets in the string do not count. Stray closing
    // brackets can take depth below zero; the parser that runs afterwards refuses such text.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : s) {
        if (in_string) {
            // The character after a backslash is passed over whatever it is, so in "a\\" the
            // second backslash does not escape the closing quote.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// Takes a member out of a parsed object: its value, or null when it is absent.
json::Value take_member(json::Value& object, char const* key) {
    // The key stays in the object with its value moved out, so a member can be taken once.
    auto it = object.find(key);
    return it == object.end() ? json::Value(nullptr) : std::move(*it);
}

// Any shape of error gives a usable RpcError: a missing or ill-typed message leaves the fallback
// text, and a code that is no integer or does not fit 64 signed bits leaves the default.
// error_from_fast must keep the same rules.
RpcError error_from(json::Value const& error) {
    RpcError e;
    e.message = "unknown agent error";
    if (!error.is_object()) return e;
    if (auto it = error.find("code"); it != error.end()) {
        // is_number_integer is also true of unsigned values, so this branch is for the signed
        // kind: -32601 is taken here, 5 by the next branch after its range check.
        if (it->is_number_integer() && !it->is_number_unsigned()) e.code = it->get<std::int64_t>();
        else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            e.code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    if (auto it = error.find("message"); it != error.end() && it->is_string()) e.message = it->get<std::string>();
    if (auto it = error.find("data"); it != error.end()) e.data = *it;
    return e;
}

std::string normalize_url(std::string_view url) {
    auto t = text::trim_white_space(url);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    std::string out(t);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// No indent means one line, and line breaks inside strings are written as escapes, so the result
// never spans two lines. Invalid UTF-8 is replaced instead of making dump throw. No line end is
// added.
std::string compact_json(json::Value const& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The id is an unsigned number because the parser accepts no other kind in a response; a text id
// would come back as an answer that is dropped.
std::string rpc_request_line(std::uint64_t id, std::string_view method, json::Value params) {
    json::Value m = json::Value::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["method"] = std::string(method);
    m["params"] = std::move(params);
    return compact_json(m);
}

// Leaving out the id is what makes this a notification, to which no answer is due.
std::string rpc_notification_line(std::string_view method, json::Value params) {
    json::Value m = json::Value::object();
    m["jsonrpc"] = "2.0";
    m["method"] = std::string(method);
    m["params"] = std::move(params);
    return compact_json(m);
}

// The id is written back as the JSON value that came in, so a request with the id "a7" is answered
// with the text "a7" and not a number.
std::string rpc_result_line(json::Value const& id, json::Value result) {
    json::Value m = json::Value::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    return compact_json(m);
}

std::string rpc_error_line(json::Value const& id, std::int64_t code, std::string_view message) {
    json::Value error = json::Value::object();
    error["code"] = code;
    error["message"] = std::string(message);
    json::Value m = json::Value::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = std::move(error);
    return compact_json(m);
}

namespace {

// The general path: the JSON layer's reader builds the whole value, and the message is taken out of
// it. Used for what the fast path leaves to it.
std::optional<RpcMessage> classify_general(std::string_view text) {
    // Counted before parsing, so that no value is built from a text that is too deep.
    if (nesting_depth(text) > kMaxNesting) return std::nullopt;
    json::Value v = json::parse_or_discarded(text);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;

    // A text method decides first, even if the object also has a result. The presence of an id
    // then makes it a request, so an id of null counts too.
    if (auto m = v.find("method"); m != v.end() && m->is_string()) {
        auto method = std::move(m->get_ref<std::string&>());
        auto params = take_member(v, "params");
        if (auto id = v.find("id"); id != v.end()) return RpcRequest{std::move(*id), std::move(method), std::move(params)};
        return RpcNotification{std::move(method), std::move(params)};
    }
    auto id = v.find("id");
    // Without a text method this can only be a response, and its id must be a non-negative
    // integer: "7" and -1 are both dropped.
    if (id == v.end() || !id->is_number_unsigned()) return std::nullopt;
    RpcResponse r;
    r.id = id->get<std::uint64_t>();
    // An error member wins over a result, even when it is null, which gives the fallback message.
    // With neither member the outcome is a null result.
    if (auto e = v.find("error"); e != v.end()) r.outcome = error_from(*e);
    else r.outcome = take_member(v, "result");
    return r;
}

//
// simdjson checks the whole line (syntax, UTF-8, unescaped control characters, the nesting limit);
// values are then built only for the members the message carries on. Its numbers differ from the
// JSON layer's in two places, and those lines go the general path: integers beyond 64 bits (an error
// here, a floating value there) and -0 (an integer 0 here, the negative integer kind there). A
// failed parse goes the general path too, which decides.

constexpr std::size_t kFastLineLimit = 1u << 20;  // longer lines take the general path
constexpr std::size_t kKeptCapacity = 64u * 1024;  // what a parser keeps between lines

namespace sj = simdjson::dom;

// Holds what is reused between lines on one thread. Parsed elements point into the parser, so they
// last until the next parse or shrink, and values must be copied out before then.
struct FastParser {
    sj::parser parser;
    std::unique_ptr<char[]> padded;  // the line, then the padding simdjson reads past its end
    std::size_t padded_size = 0;
    // False until the first allocation and again after shrink has replaced the parser.
    bool ready = false;

    // Makes room for one line; must run before the line is copied in, as a new buffer does not
    // keep the old content. False sends the line to the general path.
    bool prepare(std::size_t length) {
        if (!ready) {
            // This is the starting size, not a limit: simdjson enlarges the parser itself when a
            // longer line comes.
            if (parser.allocate(kKeptCapacity, kMaxNesting) != simdjson::SUCCESS) return false;
            ready = true;
        }
        if (padded_size < length + simdjson::SIMDJSON_PADDING) {
            // A 100-byte line gets 4096 bytes, so the short lines after it need no new buffer.
            padded_size = std::max(length + simdjson::SIMDJSON_PADDING, std::size_t{4096});
            padded = std::make_unique<char[]>(padded_size);
        }
        return true;
    }
    // After a long line: back to the kept size.
    void shrink() {
        // A line of 200 KiB leaves parser and buffer above the kept size; both are dropped, and
        // the next prepare allocates them afresh.
        if (parser.capacity() > kKeptCapacity) {
            parser = sj::parser();
            ready = false;
        }
        if (padded_size > kKeptCapacity + simdjson::SIMDJSON_PADDING) {
            padded.reset();
            padded_size = 0;
        }
    }
};

// One parser per thread needs no lock, but the reference must not be handed to another thread.
FastParser& fast_parser() {
    thread_local FastParser parser;
    return parser;
}

// Whether the text may hold the integer -0: "-0" followed by what may end a number.
bool may_hold_minus_zero(std::string_view text) {
    // "-0.5" is passed over because a point follows the zero. Strings are not told apart, so a
    // text holding "x-0 " also gives true; that costs a second reading and changes no result.
    for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        if (at + 2 == text.size()) return true;
        char const next = text[at + 2];
        if (next == ',' || next == ']' || next == '}' || next == ' ' || next == '\t' || next == '\n' || next == '\r')
            return true;
    }
    return false;
}

struct Builder {
    bool saw_zero = false;  // an integer 0 was built, which might have been written -0

    // The recursion is bounded because simdjson has already refused deeper nesting. Each
    // value_unsafe follows the type check of its case, which is what makes the unchecked read
    // valid.
    json::Value build(sj::element e) {
        switch (e.type()) {
        case sj::element_type::OBJECT: {
            json::Value out(json::Value::value_t::object);
            auto& members = out.get_ref<json::Value::object_t&>();
            sj::object const object = e.get_object().value_unsafe();
            for (auto field : object) {
                auto value = build(field.value);
                // A key given twice keeps the later value in the first key's place, as the JSON layer does.
                auto [it, added] = members.emplace(std::string(field.key), std::move(value));
                if (!added) it->second = std::move(value);
            }
            return out;
        }
        case sj::element_type::ARRAY: {
            json::Value out(json::Value::value_t::array);
            auto& items = out.get_ref<json::Value::array_t&>();
            sj::array const array = e.get_array().value_unsafe();
            for (auto item : array) items.push_back(build(item));
            return out;
        }
        case sj::element_type::STRING: return json::Value(std::string(e.get_string().value_unsafe()));
        case sj::element_type::INT64: {
            // The JSON layer keeps non-negative integers as unsigned, and later checks ask for
            // that kind. So 5, which simdjson calls INT64, becomes an unsigned 5, while -3 stays
            // signed.
            auto const n = e.get_int64().value_unsafe();
            if (n < 0) return json::Value(n);
            if (n == 0) saw_zero = true;
            return json::Value(static_cast<std::uint64_t>(n));
        }
        case sj::element_type::UINT64: return json::Value(e.get_uint64().value_unsafe());
        case sj::element_type::DOUBLE: return json::Value(e.get_double().value_unsafe());
        case sj::element_type::BOOL: return json::Value(e.get_bool().value_unsafe());
        case sj::element_type::NULL_VALUE: return json::Value(nullptr);
        }
        return json::Value(nullptr);
    }
};

RpcError error_from_fast(sj::element const& error, Builder& builder) {
    RpcError e;
    e.message = "unknown agent error";
    if (!error.is_object()) return e;
    // The members are gathered first and read after the loop, so a key given twice counts with its
    // later value, and only data is built as a JSON value.
    std::optional<sj::element> code, message, data;
    sj::object const object = error.get_object().value_unsafe();
    for (auto field : object) {
        if (field.key == "code") code = field.value;
        else if (field.key == "message") message = field.value;
        else if (field.key == "data") data = field.value;
    }
    if (code) {
        if (code->type() == sj::element_type::INT64) {
            e.code = code->get_int64().value_unsafe();  // -0 gives the code 0 on either path
        } else if (code->type() == sj::element_type::UINT64) {
            auto const n = code->get_uint64().value_unsafe();
            // A code above INT64_MAX leaves the default, as in error_from.
            if (n <= static_cast<std::uint64_t>(INT64_MAX)) e.code = static_cast<std::int64_t>(n);
        }
    }
    if (message && message->is_string()) e.message = std::string(message->get_string().value_unsafe());
    if (data) e.data = builder.build(*data);
    return e;
}

// The message, or nothing when the line is not protocol output; `general` set when the general path
// must decide.
std::optional<RpcMessage> classify_fast(std::string_view text, bool& general) {
    auto& fast = fast_parser();
    // The JSON layer's own checks (a NUL byte, a leading byte-order mark, which simdjson would skip)
    // stay with it.
    if (text.size() > kFastLineLimit || text.starts_with("\xEF\xBB\xBF") ||
        std::memchr(text.data(), 0, text.size()) != nullptr || !fast.prepare(text.size())) {
        general = true;
        return std::nullopt;
    }
    // prepare has made the buffer at least this long plus the padding. The padding is overwritten
    // with spaces because a reused buffer may still hold the end of an earlier, longer line there.
    std::memcpy(fast.padded.get(), text.data(), text.size());
    std::memset(fast.padded.get() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    sj::element root;
    // The false tells simdjson that the buffer is already padded, so it makes no copy of its own.
    if (fast.parser.parse(fast.padded.get(), text.size(), false).get(root) != simdjson::SUCCESS) {
        general = true;
        return std::nullopt;
    }
    // This refusal is final: the general path takes nothing but an object either.
    if (!root.is_object()) return std::nullopt;

    // A member given twice counts with its later value.
    std::optional<sj::element> method, id, params, result, error;
    // The loop keeps references into the parsed line; members the message does not carry are never
    // built.
    sj::object const object = root.get_object().value_unsafe();
    for (auto field : object) {
        auto const& key = field.key;
        if (key == "method") method = field.value;
        else if (key == "id") id = field.value;
        else if (key == "params") params = field.value;
        else if (key == "result") result = field.value;
        else if (key == "error") error = field.value;
    }
    // One builder serves all the parts, so saw_zero covers every value that goes into the message.
    Builder builder;
    std::optional<RpcMessage> message;
    if (method && method->is_string()) {
        std::string name(method->get_string().value_unsafe());
        json::Value p = params ? builder.build(*params) : json::Value(nullptr);
        if (id) message = RpcRequest{builder.build(*id), std::move(name), std::move(p)};
        else message = RpcNotification{std::move(name), std::move(p)};
    } else {
        if (!id) return std::nullopt;
        RpcResponse r;
        // simdjson reports UINT64 only for integers above INT64_MAX; ordinary ids such as 7 come
        // as INT64 and are taken by the next branch.
        if (id->type() == sj::element_type::UINT64) {
            r.id = id->get_uint64().value_unsafe();
        } else if (id->type() == sj::element_type::INT64 && id->get_int64().value_unsafe() >= 0) {
            r.id = static_cast<std::uint64_t>(id->get_int64().value_unsafe());
            if (r.id == 0) builder.saw_zero = true;  // -0 is not an answer's id there
        } else {
            return std::nullopt;
        }
        if (error) r.outcome = error_from_fast(*error, builder);
        else r.outcome = result ? builder.build(*result) : json::Value(nullptr);
        message = std::move(r);
    }
    // With "n":0 and no "-0" in the line the message stands. With "n":-0 the built message is
    // thrown away and the line is read again, since both spellings look alike to the builder.
    if (builder.saw_zero && may_hold_minus_zero(text)) {
        general = true;
        return std::nullopt;
    }
    return message;
}

}  // namespace

std::optional<RpcMessage> parse_rpc_message(std::string_view line) {
    // A blank line is no message and ends here, before any parser is touched.
    auto const text = text::trim_white_space(line);
    if (text.empty()) return std::nullopt;
    bool general = false;
    auto message = classify_fast(text, general);
    // Runs after classify_fast has returned, when the message holds copies and nothing points into
    // the parser any more.
    fast_parser().shrink();
    if (general) return classify_general(text);
    return message;
}

// The code -32603 with the message "Internal error" and the data "disk full" gives "agent error
// -32603: Internal error: disk full". Data may also be an object with a text message; any other
// data is left out, as is a detail equal to the message.
std::string rpc_error_text(RpcError const& error) {
    auto text = fmt::format("agent error {}: {}", error.code, error.message);
    std::string_view detail;
    if (error.data) {
        if (error.data->is_string()) detail = error.data->get_ref<std::string const&>();
        else if (error.data->is_object()) {
            auto it = error.data->find("message");
            if (it != error.data->end() && it->is_string()) detail = it->get_ref<std::string const&>();
        }
    }
    if (!detail.empty() && detail != error.message) {
        text += ": ";
        text += detail;
    }
    return text;
}

// File access and the terminal are declared as not offered. Subagents are declared by the presence
// of an empty object, so when they are off the member is left out and not set to false.
json::Value build_initialize_params(std::string_view version, bool subagents) {
    json::Value fs = json::Value::object();
    fs["readTextFile"] = false;
    fs["writeTextFile"] = false;
    json::Value elicitation = json::Value::object();
    elicitation["form"] = json::Value::object();
    json::Value caps = json::Value::object();
    caps["fs"] = std::move(fs);
    caps["terminal"] = false;
    caps["elicitation"] = std::move(elicitation);
    if (subagents) caps["subagents"] = json::Value::object();
    json::Value info = json::Value::object();
    info["name"] = "palvenor-desktop";
    info["title"] = "Palvenor Desktop";
    info["version"] = std::string(version);
    json::Value p = json::Value::object();
    p["protocolVersion"] = 1;
    p["clientCapabilities"] = std::move(caps);
    p["clientInfo"] = std::move(info);
    return p;
}

// Subagents stay on unless the variable reads "flat" after trimming and lower-casing, so " FLAT "
// turns them off. An unset, invalid UTF-8 or different value leaves them on.
json::Value initialize_params(std::string_view version) {
    bool subagents = true;
    if (char const* raw = std::getenv("PALVENOR_SUBAGENTS")) {
        std::string_view value(raw);
        if (text::is_valid_utf8(value) && text::ascii_lower(text::trim_white_space(value)) == "flat") subagents = false;
    }
    return build_initialize_params(version, subagents);
}

// An empty tools or session text leaves its header out, while the authorization header is always
// written.
json::Value session_server_entry(std::string_view url, std::string_view bearer, std::string_view tools,
                                 std::string_view session) {
    auto header = [](std::string_view name, std::string value) {
        json::Value h = json::Value::object();
        h["name"] = std::string(name);
        h["value"] = std::move(value);
        return h;
    };
    json::Value headers = json::Value::array();
    headers.push_back(header("Authorization", "Bearer " + std::string(bearer)));
    if (!tools.empty()) headers.push_back(header("X-Palvenor-Tools", std::string(tools)));
    if (!session.empty()) headers.push_back(header("X-Palvenor-Session", std::string(session)));
    json::Value e = json::Value::object();
    e["type"] = "http";
    e["name"] = std::string(kSessionServerName);
    e["url"] = std::string(url);
    e["headers"] = std::move(headers);
    return e;
}

// Each denied server is named twice: "notes" becomes "mcp__notes" among the disallowed tools and
// an entry with the serverName "notes" in the settings.
json::Value session_mcp_servers(std::string_view cwd, json::Value mcp_servers,
                                std::vector<std::string> const& denied, std::optional<std::string> const& token) {
    json::Value p = json::Value::object();
    p["cwd"] = std::string(cwd);
    p["mcpServers"] = std::move(mcp_servers);
    json::Value options = json::Value::object();
    if (!denied.empty()) {
        json::Value tools = json::Value::array();
        json::Value servers = json::Value::array();
        for (auto const& name : denied) {
            tools.push_back("mcp__" + name);
            json::Value s = json::Value::object();
            s["serverName"] = name;
            servers.push_back(std::move(s));
        }
        options["disallowedTools"] = std::move(tools);
        json::Value settings = json::Value::object();
        settings["deniedMcpServers"] = std::move(servers);
        options["settings"] = std::move(settings);
    }
    if (token) {
        json::Value env = json::Value::object();
        env["PALVENOR_SESSION_TOKEN"] = *token;
        options["env"] = std::move(env);
    }
    // Without denied servers and without a token there is no _meta member at all.
    if (!options.empty()) {
        json::Value claude = json::Value::object();
        claude["options"] = std::move(options);
        json::Value meta = json::Value::object();
        meta["claudeCode"] = std::move(claude);
        p["_meta"] = std::move(meta);
    }
    return p;
}

// The order matters: the session server's name is ruled out before the address is compared,
// otherwise an entry of that name with the session's own address would count. The address passed
// in must already have gone through normalize_url.
bool is_own_mcp_server(std::string_view name, json::Value const& settings, std::string_view normalized_url,
                       bool task_tools) {
    if (name == "palvenor") return true;
    if (name == kSessionServerName) return false;
    if (task_tools) {
        auto const lower = text::ascii_lower(name);
        // With task_tools on, "Palvenor-Dev" counts as own but "palvenorx" does not.
        if (lower == "palvenor" || lower.starts_with("palvenor-") || lower.starts_with("palvenor_")) return true;
    }
    if (settings.is_object()) {
        auto it = settings.find("url");
        if (it != settings.end() && it->is_string() && normalize_url(it->get_ref<std::string const&>()) == normalized_url)
            return true;
    }
    return false;
}

// Documents that are no object, or have no mcpServers object, are passed over without an error.
// The session address is normalized once here for all the comparisons.
std::vector<std::string> own_mcp_server_names(std::vector<json::Value> const& documents,
                                              std::string_view session_url, bool task_tools) {
    auto const normalized = normalize_url(session_url);
    std::vector<std::string> names;
    for (auto const& doc : documents) {
        if (!doc.is_object()) continue;
        auto servers = doc.find("mcpServers");
        if (servers == doc.end() || !servers->is_object()) continue;
        for (auto const& [name, settings] : servers->items())
            if (is_own_mcp_server(name, settings, normalized, task_tools)) names.push_back(name);
    }
    // unique removes only neighbours, so the names are sorted first; a server found in two
    // documents is then listed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

json::Value cached_token_auth_params() {
    json::Value meta = json::Value::object();
    meta["headless"] = true;
    json::Value p = json::Value::object();
    p["methodId"] = "cached_token";
    p["_meta"] = std::move(meta);
    return p;
}

// No option id means the request was cancelled. An id is passed on as given, without a check that
// it was among the options offered.
json::Value permission_result(std::optional<std::string> const& option_id) {
    json::Value outcome = json::Value::object();
    if (option_id) {
        outcome["outcome"] = "selected";
        outcome["optionId"] = *option_id;
    } else {
        outcome["outcome"] = "cancelled";
    }
    json::Value r = json::Value::object();
    r["outcome"] = std::move(outcome);
    return r;
}

// The answer is rebuilt member by member, so anything else it carries is dropped, including
// content sent along with a decline or cancel.
std::expected<json::Value, Error> elicitation_result(json::Value const& answer) {
    constexpr char const* kBadAction = "an answer is accept, decline or cancel";
    if (!answer.is_object()) return fail(kBadAction);
    auto action = answer.find("action");
    if (action == answer.end() || !action->is_string()) return fail(kBadAction);
    auto const& word = action->get_ref<std::string const&>();
    json::Value r = json::Value::object();
    if (word == "decline" || word == "cancel") {
        r["action"] = word;
        return r;
    }
    if (word != "accept") return fail(kBadAction);
    json::Value content = json::Value::object();
    // An accept without content gets an empty object, but a content of null is refused, since null
    // is not an object.
    if (auto c = answer.find("content"); c != answer.end()) {
        if (!c->is_object()) return fail("an accepted answer carries an object");
        content = *c;
    }
    r["action"] = "accept";
    r["content"] = std::move(content);
    return r;
}

// A value that is not a boolean leaves the target untouched, so an earlier entry under the key
// stays. The target must be an object or null, as a text key cannot index other JSON kinds.
void keep_bool_entry(json::Value& target, std::string_view key, json::Value const& value) {
    if (value.is_boolean()) target[std::string(key)] = value;
}

}  // namespace palvenor::agent
