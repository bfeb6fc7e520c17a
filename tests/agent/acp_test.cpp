// ctest-label: wire agent
#include "helper/agent-host/src/agent/acp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/text.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// A short description of what a line parses into, for table comparisons.
std::string describe(std::optional<RpcMessage> const& m) {
    // Text that is no usable message gives an empty optional, shown as "none".
    if (!m) return "none";
    if (auto* r = std::get_if<RpcRequest>(&*m)) return "request " + compact_json(r->id) + " " + r->method + " " + compact_json(r->params);
    if (auto* n = std::get_if<RpcNotification>(&*m)) return "notification " + n->method + " " + compact_json(n->params);
    // Neither a request nor a notification leaves just the response. std::get would throw if the
    // variant ever gained another kind.
    auto const& resp = std::get<RpcResponse>(*m);
    // data is shown only when the member was there, so a JSON null prints " data=null" and a
    // missing one prints nothing.
    if (auto* e = std::get_if<RpcError>(&resp.outcome))
        return "error " + std::to_string(resp.id) + " " + std::to_string(e->code) + " " + e->message +
               (e->data ? " data=" + compact_json(*e->data) : "");
    return "result " + std::to_string(resp.id) + " " + compact_json(std::get<json::Value>(resp.outcome));
}

TEST(ParseRpcMessage, ClassifiesLines) {
    struct Case {
        char const* line;
        char const* expect;
    };
    // A method that is text decides first: with an id, of any JSON type, the line is a request,
    // without one a notification. Otherwise an unsigned whole id that fits 64 bits is needed for a
    // response, so "3", -1, 3.0 and 1e2 give none, and 18446744073709551615 is the last id taken.
    // An error member, even null, outranks a result. Parts of it with the wrong type fall back to
    // code 0 and "unknown agent error". The jsonrpc member is not checked.
    Case const cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":1}})", R"(request 7 m {"a":1})"},
        {R"({"id":"abc","method":"m"})", R"(request "abc" m null)"},
        {R"({"id":null,"method":"m"})", "request null m null"},
        {R"({"id":{"x":1},"method":"m","params":[1]})", R"(request {"x":1} m [1])"},
        {R"({"method":"session/update"})", "notification session/update null"},
        {R"({"method":"n","params":{"b":2,"a":1}})", R"(notification n {"b":2,"a":1})"},
        {R"({"id":3,"result":{"ok":true}})", R"(result 3 {"ok":true})"},
        {R"({"jsonrpc":"2.0","id":3})", "result 3 null"},
        {R"({"id":18446744073709551615,"result":1})", "result 18446744073709551615 1"},
        {R"({"id":"3","result":1})", "none"},
        {R"({"id":-1,"result":1})", "none"},
        {R"({"id":3.0,"result":1})", "none"},
        {R"({"id":1e2,"result":1})", "none"},
        {R"({"id":18446744073709551616,"result":1})", "none"},
        {R"({"result":1})", "none"},
        {R"({"id":4,"error":{"code":-32601,"message":"nope"}})", "error 4 -32601 nope"},
        {R"({"id":4,"error":{}})", "error 4 0 unknown agent error"},
        {R"({"id":4,"error":{"code":2.5,"message":5}})", "error 4 0 unknown agent error"},
        {R"({"id":4,"error":{"code":9223372036854775808}})", "error 4 0 unknown agent error"},
        {R"({"id":4,"error":{"code":"1","data":null}})", "error 4 0 unknown agent error data=null"},
        {R"({"id":4,"error":null,"result":{}})", "error 4 0 unknown agent error"},
        {R"({"id":4,"error":"bad","result":{}})", "error 4 0 unknown agent error"},
        {R"({"method":5,"id":9,"result":"r"})", R"(result 9 "r")"},
        {R"({"jsonrpc":"1.0","method":"x"})", "notification x null"},
        {"", "none"},
        {" \t ", "none"},
        {"[1,2]", "none"},
        {"42", "none"},
        {"{}", "none"},
        {R"({"id":1,"result":1} trailing)", "none"},
        {"{\"id\":1,\"result\":1}\r\n", "result 1 1"},
        {"  {\"id\":1,\"result\":1}  ", "result 1 1"},
        {"\xC2\xA0{\"id\":1,\"result\":1}\xE3\x80\x80", "result 1 1"},  // no-break space and U+3000
        {"hello", "none"},
        {"\xEF\xBB\xBF{\"id\":1,\"result\":1}", "none"},  // a byte order mark is neither white space nor JSON
    };
    // These lines are char pointers, which end at the first NUL. The lines below therefore carry
    // their lengths: 19 bytes of object and one NUL make 20.
    for (auto const& c : cases) EXPECT_EQ(describe(parse_rpc_message(c.line)), c.expect) << c.line;
    // A NUL byte after the object (or anywhere) is text after the value, not the end of the line.
    for (std::string_view line : {std::string_view("{\"id\":1,\"result\":1}\0", 20),
                                  std::string_view("{\"id\":1,\"result\":1}\0{\"id\":2}", 28)})
        EXPECT_EQ(describe(parse_rpc_message(line)), "none");
}

TEST(ParseRpcMessage, NestingDeeperThan127Fails) {
    // The outer object is one level of the depth, so depth - 1 arrays go inside it. For 127 that
    // is the object and 126 arrays, the deepest line still taken.
    auto nested = [](int depth) {
        return R"({"id":1,"result":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(parse_rpc_message(nested(127)).has_value());
    EXPECT_FALSE(parse_rpc_message(nested(128)).has_value());
    // Brackets inside texts do not count.
    EXPECT_TRUE(parse_rpc_message(R"({"id":1,"result":")" + std::string(300, '[') + R"("})").has_value());
}

// The classification made with the JSON layer's reader alone, step by step as the wire rules say.
std::optional<RpcMessage> reference_parse(std::string_view line) {
    // This second implementation is kept plain so that it can serve as the yardstick for
    // parse_rpc_message. A change to the wire rules has to be made in both.
    auto const text = text::trim_white_space(line);
    if (text.empty()) return std::nullopt;
    // The depth is measured on the raw text before any parsing, so a line that is too deep is
    // dropped whichever member holds the nesting.
    int depth = 0, deepest = 0;
    // Brackets inside a string must not count, so the scan has to know where strings end.
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is passed over. In \" the quote does not close the
            // string, while in \\" the second backslash uses up the escape and the quote does
            // close it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    // Damaged text can push the count below zero and hide some depth, but such text closes a
    // bracket it never opened and fails in the parser below.
    if (deepest > 127) return std::nullopt;
    auto v = json::parse_or_discarded(text);
    // Valid JSON that is not an object, such as 42 or [1,2], is no message either.
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    // A missing member and one that is null both read as null. That is why a request without
    // params shows params null.
    auto member = [&](char const* key) { return v.contains(key) ? v[key] : json::Value(nullptr); };
    // A method that is not text does not count as a method. {"method":5,"id":9,"result":"r"} goes
    // on to the response rules and becomes result 9.
    if (v.contains("method") && v["method"].is_string()) {
        // The presence of id matters, not its value: "id":null still makes a request, and its
        // answer must carry that null.
        if (v.contains("id")) return RpcRequest{v["id"], v["method"].get<std::string>(), member("params")};
        return RpcNotification{v["method"].get<std::string>(), member("params")};
    }
    // The id of a response must match one that this side has sent, and those are unsigned numbers.
    // Floats, negative numbers and texts end here.
    if (!v.contains("id") || !v["id"].is_number_unsigned()) return std::nullopt;
    RpcResponse r;
    r.id = v["id"].get<std::uint64_t>();
    // Presence decides again, so "error":null beside a result still gives an error. With neither
    // member the outcome is a null result.
    if (!v.contains("error")) {
        r.outcome = member("result");
        return r;
    }
    // The defaults are set first and replaced just by members of the right type, so an unusable
    // code or message never spoils the rest of the error.
    RpcError e;
    e.message = "unknown agent error";
    auto const& error = v["error"];
    if (error.is_object()) {
        if (error.contains("code")) {
            auto const& code = error["code"];
            // Unsigned values also count as integers in this JSON layer, hence the double test.
            // Signed values fit as they are. Unsigned ones are taken up to INT64_MAX, so
            // 9223372036854775807 is kept and 9223372036854775808 leaves the default.
            if (code.is_number_integer() && !code.is_number_unsigned()) e.code = code.get<std::int64_t>();
            else if (code.is_number_unsigned() && code.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                e.code = code.get<std::int64_t>();
        }
        if (error.contains("message") && error["message"].is_string()) e.message = error["message"].get<std::string>();
        // A data member that is null is stored as a JSON null, which keeps it apart from no data
        // at all.
        if (error.contains("data")) e.data = error["data"];
    }
    r.outcome = e;
    return r;
}

// A description that tells the number kinds apart (compact JSON writes 0 for both -0 and 0).
std::string typed(json::Value const& v) {
    // The letter in front names the kind, so a parsed 1 gives u1 and -1 gives i-1. Two parsers
    // that agree on the digits but not on the kind then give different texts.
    switch (v.type()) {
    case json::Value::value_t::number_unsigned: return "u" + v.dump();
    case json::Value::value_t::number_integer: return "i" + v.dump();
    case json::Value::value_t::number_float: return "f" + v.dump();
    case json::Value::value_t::array: {
        std::string out = "[";
        // Elements are described one by one, so a difference in number kind shows at whatever
        // depth it sits. The comma after the last one does no harm, as both sides are written by
        // this function.
        for (auto const& e : v) out += typed(e) + ",";
        return out + "]";
    }
    case json::Value::value_t::object: {
        std::string out = "{";
        // Members are written in their stored order, so a difference in order shows as well. The
        // key goes through dump to be quoted and escaped.
        for (auto const& [k, e] : v.items()) out += json::Value(k).dump() + ":" + typed(e) + ",";
        return out + "}";
    }
    // The strict handler throws on text that is not valid UTF-8, where the others would replace or
    // drop the bad bytes and could hide a difference. An indent of -1 keeps the output on one
    // line.
    default: return v.dump(-1, ' ', false, json::Value::error_handler_t::strict);
    }
}

// Follows describe, but ids, params, results and error data go through typed. It serves the
// comparisons of two parsers, where a changed number kind counts as a difference.
std::string describe_typed(std::optional<RpcMessage> const& m) {
    if (!m) return "none";
    if (auto* r = std::get_if<RpcRequest>(&*m)) return "request " + typed(r->id) + " " + r->method + " " + typed(r->params);
    if (auto* n = std::get_if<RpcNotification>(&*m)) return "notification " + n->method + " " + typed(n->params);
    auto const& resp = std::get<RpcResponse>(*m);
    if (auto* e = std::get_if<RpcError>(&resp.outcome))
        return "error " + std::to_string(resp.id) + " " + std::to_string(e->code) + " " + e->message +
               (e->data ? " data=" + typed(*e->data) : "");
    return "result " + std::to_string(resp.id) + " " + typed(std::get<json::Value>(resp.outcome));
}

std::vector<std::string> tricky_lines() {
    // No expected results stand here, since both parsers are run on every line and compared. A new
    // line can be added without working out its answer. Those with a NUL inside need an explicit
    // length, because a string made from a char pointer ends at the first NUL.
    std::vector<std::string> lines = {
        // Members given twice: the later value counts, in the first key's place.
        R"({"method":"a","method":"b","params":1})",
        R"({"id":1,"id":"x","method":"m"})",
        R"({"method":"m","id":2,"method":5,"result":1})",
        R"({"id":1,"result":{"a":1,"b":2,"a":3}})",
        R"({"id":1,"error":{"code":1,"code":-2,"message":"x","message":7}})",
        R"({"params":1,"method":"m","params":{"x":[1,1.5,-2]}})",
        R"({"id":1,"result":1,"error":{"code":3},"error":null})",
        // Numbers and their kinds.
        R"({"method":"m","params":[0,-0,-0.0,0.0,1.0,1e2,1E2,-1,5e-324,2.2250738585072014e-308,1.7976931348623157e308]})",
        R"({"method":"m","params":[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]})",
        R"({"method":"m","params":[18446744073709551615,18446744073709551616,123456789012345678901234567890]})",
        R"({"method":"m","params":[1e400]})",
        R"({"method":"m","params":[-1e400]})",
        R"({"id":-0,"result":1})",
        R"({"id":0,"result":1})",
        R"({"id":-0,"method":"m"})",
        R"({"id":1,"error":{"code":-0}})",
        R"({"id":1,"result":{"a":-0}})",
        R"({"id":1,"result":{"a":-0 }})",
        R"({"id":0,"result":"sess-0"})",
        R"({"id":0,"result":"a -0,b"})",
        R"({"id":0,"result":"2024-01-05"})",
        R"({"id":1,"result":[01]})",
        R"({"id":1,"result":[1.]})",
        R"({"id":1,"result":[.5]})",
        R"({"id":1,"result":[-]})",
        R"({"id":1,"result":[+1]})",
        R"({"id":1,"result":[1e]})",
        R"({"id":1,"result":[0x10]})",
        R"({"id":1,"result":[nul]})",
        R"({"id":1,"result":[tru,false]})",
        R"({"id":1,"result":[true,false,null]})",
        // Texts.
        R"({"id":1,"result":"\u0000"})",
        R"({"id":1,"result":"\ud83d\ude00 \u00e9 \/ \b\f\n\r\t"})",
        R"({"id":1,"result":"\ud800"})",
        R"({"id":1,"result":"\udc00"})",
        R"({"id":1,"result":"\ud800\u0041"})",
        R"({"id":1,"result":"\x"})",
        R"({"id":1,"result":"\u12"})",
        R"({"\u006dethod":"m","\u0069d":1})",
        R"({"":1,"method":"m"})",
        "{\"id\":1,\"result\":\"a\x01b\"}",
        "{\"id\":1,\"result\":\"a\x7f" "b\"}",
        "{\"id\":1,\"result\":\"a\xff" "b\"}",
        "{\"id\":1,\"result\":\"\xc0\xaf\"}",
        "{\"id\":1,\"result\":\"\xed\xa0\x80\"}",
        "{\"id\":1,\"result\":\"\xef\xbb\xbf\"}",
        "{\"id\":1,\"result\":1}\xef\xbb\xbf",
        "\xef\xbb\xbf{\"id\":1,\"result\":1}",
        std::string("{\"id\":1,\"result\":\"a\0b\"}", 24),
        std::string("{\"id\":1,\0\"result\":1}", 20),
        // White space inside and around.
        "{ \"id\" :\t1 ,\n\"result\"\r: 1 }",
        "{\x0b\"id\":1}",
        "{\"id\":1\x0c}",
        "\x0b{\"id\":1}\x0c",
        "\xc2\x85{\"id\":1}\xe2\x80\xa8",
        "{\"id\":1}\xc2\xa0\xc2",
        // Structure.
        R"({"id":1,"result":1}{"id":2})",
        R"({"id":1,"result":1)",
        R"({"id":1,"result":[1,]})",
        R"({"id":1,"result":{"a":1,}})",
        R"({"id":1,,"result":1})",
        R"({"id":1 "result":1})",
        R"({id:1})",
        R"(["method","m"])",
        R"("text")",
        R"(null)",
    };
    // Builds an object with depth - 1 nested arrays in the named member, so that depth counts the
    // object too.
    auto nested = [](std::string_view member, int depth) {
        return "{\"id\":1,\"" + std::string(member) + "\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // 127 is the limit. One below, the limit itself, one above and a value far beyond it are each
    // tried.
    for (int depth : {126, 127, 128, 1000}) {
        lines.push_back(nested("result", depth));
        lines.push_back(nested("jsonrpc", depth));  // a member nothing reads counts too
    }
    // Long lines: a large one the fast path takes, and one beyond it.
    lines.push_back(R"({"method":"m","params":")" + std::string(300 * 1024, 'x') + R"("})");
    // This is one number of 614400 digits, while the largest double has 309 digits before its
    // point. It tries a long token and a value out of range at once.
    lines.push_back(R"({"method":"m","params":[)" + std::string(600 * 1024, '1') + R"(]})");
    // The text is 2 MiB long and a member with -0 follows it, so the kind of a number must still
    // be read properly behind a very long string.
    lines.push_back(R"({"method":"m","params":")" + std::string(2 * 1024 * 1024, 'y') + R"(", "n":-0})");
    lines.push_back(nested("result", 128));  // after the long lines, the limit still holds
    return lines;
}

TEST(ParseRpcMessage, AgreesWithTheJsonLayerOnTrickyLines) {
    // A line that both sides refuse counts as agreement. The printed line is cut to 200 bytes, as
    // the longest is over two million bytes.
    for (auto const& line : tricky_lines())
        EXPECT_EQ(describe_typed(parse_rpc_message(line)), describe_typed(reference_parse(line)))
            << line.substr(0, 200);
}

TEST(ParseRpcMessage, AgreesWithTheJsonLayerOnDamagedLines) {
    // Every cut of a few real lines, and every byte of them replaced by one that changes the syntax.
    std::string const bases[] = {
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-0","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"h\u00e9 \"x\""}}}})",
        R"({"jsonrpc":"2.0","id":12,"result":{"stopReason":"end_turn","n":[0,1.5,-2e3,true,null]}})",
        R"({"jsonrpc":"2.0","id":"p-1","method":"session/request_permission","params":{"options":[{"optionId":"a"}]}})",
        R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom","data":{"message":"why"}}})",
    };
    // Each entry is a single byte. The NUL is built by count, since a literal "\0" would give an
    // empty string. \xff occurs nowhere in UTF-8, and \xc3 opens a two-byte character that what
    // follows may not complete.
    std::string const replacements[] = {"-", "0", "\"", "\\", ",", "}", "]", "{", " ", std::string(1, '\0'), "\xff", "\xc3"};
    for (auto const& base : bases) {
        // The range includes both ends: n = 0 is the empty line and n = base.size() the undamaged
        // one.
        for (std::size_t n = 0; n <= base.size(); ++n) {
            auto const cut = base.substr(0, n);
            EXPECT_EQ(describe_typed(parse_rpc_message(cut)), describe_typed(reference_parse(cut))) << cut;
        }
        for (std::size_t at = 0; at < base.size(); ++at)
            for (auto const& r : replacements) {
                // The copy is made anew for every replacement, so a line differs from its base in
                // one byte at most and keeps its length.
                auto changed = base;
                changed.replace(at, 1, r);
                EXPECT_EQ(describe_typed(parse_rpc_message(changed)), describe_typed(reference_parse(changed))) << changed;
            }
    }
}

TEST(RpcLines, BuildersWriteTheWireForm) {
    // Params that are null are written out and not left away.
    EXPECT_EQ(rpc_request_line(1, "initialize", nullptr), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":null})");
    EXPECT_EQ(rpc_notification_line("session/cancel", json::Value::parse(R"({"sessionId":"s"})")),
              R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    // The id is taken from a parsed request, as it would be in use. The answer must return it in
    // its own type, so "abc" keeps its quotes and a number would have none.
    auto const text_id = std::get<RpcRequest>(*parse_rpc_message(R"({"id":"abc","method":"m"})")).id;
    EXPECT_EQ(rpc_result_line(text_id, json::Value::parse(R"({"z":1,"a":2})")),
              R"({"jsonrpc":"2.0","id":"abc","result":{"z":1,"a":2}})");
    EXPECT_EQ(rpc_error_line(json::Value(4u), -32601, "client does not support fs/read_text_file"),
              R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"client does not support fs/read_text_file"}})");
    // Control characters are escaped, non-ASCII and "/" are not: a message is one line.
    EXPECT_EQ(rpc_notification_line("a/b", json::Value("x\ny\t\x01\"\\\xC3\xA9/")),
              "{\"jsonrpc\":\"2.0\",\"method\":\"a/b\",\"params\":\"x\\ny\\t\\u0001\\\"\\\\\xC3\xA9/\"}");
}

TEST(RpcErrorText, AddsDataOnlyWhenItSaysMore) {
    struct Case {
        char const* data;  // nullptr: no data
        char const* expect;
    };
    // data adds to the text if it is itself a text, or an object whose message is one, and if that
    // is neither empty nor equal to the error's own message. "disk full" is appended after a
    // colon, "internal" would just repeat and is dropped. Numbers, null and objects without a
    // message add nothing.
    Case const cases[] = {
        {R"("disk full")", "agent error -32603: internal: disk full"},
        {R"({"message":"internal"})", "agent error -32603: internal"},
        {R"({"message":"other"})", "agent error -32603: internal: other"},
        {R"("")", "agent error -32603: internal"},
        {R"("internal")", "agent error -32603: internal"},
        {"5", "agent error -32603: internal"},
        {"null", "agent error -32603: internal"},
        {R"({"detail":"x"})", "agent error -32603: internal"},
        {nullptr, "agent error -32603: internal"},
    };
    for (auto const& c : cases) {
        RpcError e{-32603, "internal", std::nullopt};
        // A null pointer leaves data empty, while the text "null" stores a JSON null. Both must
        // give the plain error text.
        if (c.data) e.data = json::Value::parse(c.data);
        EXPECT_EQ(rpc_error_text(e), c.expect) << (c.data ? c.data : "none");
    }
}

TEST(ClientPayloads, InitializeParamsFollowTheSubagentsSetting) {
    // The flag is passed in directly here, so this check does not depend on the environment.
    EXPECT_EQ(compact_json(build_initialize_params("0.1.0", true)),
              R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
              R"("terminal":false,"elicitation":{"form":{}},"subagents":{}},)"
              R"("clientInfo":{"name":"palvenor-desktop","title":"Palvenor Desktop","version":"0.1.0"}})");
    struct Case {
        char const* value;  // nullptr: unset
        bool subagents;
    };
    // Just the word "flat", in any case and with white space around it, turns subagents off.
    // Unset, empty and other words such as "flatter" leave them on. The literal with \xFF is split
    // because a hex escape takes every hex digit that follows, and the a would become part of it.
    Case const cases[] = {{nullptr, true}, {"", true}, {"tree", true}, {"flatter", true},
                          {"flat", false}, {"FLAT", false}, {"  Flat \t", false}, {"fl\xFF" "at", true}};
    for (auto const& c : cases) {
        // The last argument lets setenv replace the value of the case before. The variable belongs
        // to the whole process, so it is removed after the loop and later tests start without it.
        if (c.value) ::setenv("PALVENOR_SUBAGENTS", c.value, 1);
        else ::unsetenv("PALVENOR_SUBAGENTS");
        // The variable must be read at each call. A value remembered from the first case would
        // fail the later ones.
        EXPECT_EQ(initialize_params(kClientVersion)["clientCapabilities"].contains("subagents"), c.subagents)
            << (c.value ? c.value : "unset");
    }
    ::unsetenv("PALVENOR_SUBAGENTS");
}

TEST(ClientPayloads, SessionServerAndOpenParams) {
    // Empty tools and session texts leave their headers out, while the bearer header is there in
    // both calls.
    EXPECT_EQ(compact_json(session_server_entry("http://127.0.0.1:9/mcp", "tok", "", "")),
              R"({"type":"http","name":"palvenor-session","url":"http://127.0.0.1:9/mcp",)"
              R"("headers":[{"name":"Authorization","value":"Bearer tok"}]})");
    auto full = session_server_entry("u", "b", "task", "s1");
    EXPECT_EQ(compact_json(full["headers"]),
              R"([{"name":"Authorization","value":"Bearer b"},{"name":"X-Palvenor-Tools","value":"task"},)"
              R"({"name":"X-Palvenor-Session","value":"s1"}])");

    auto servers = json::Value::array({full});
    // Without denied names and token there is no _meta member at all, rather than an empty one.
    EXPECT_EQ(compact_json(session_mcp_servers("/w", json::Value::array(), {}, std::nullopt)),
              R"({"cwd":"/w","mcpServers":[]})");
    EXPECT_EQ(compact_json(session_mcp_servers("/w", json::Value::array(), {}, std::string("t"))),
              R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{"env":{"PALVENOR_SESSION_TOKEN":"t"}}}}})");
    // An empty token is still a token: it is written as "", and only nullopt leaves the env entry
    // out. Each denied name appears twice, as "mcp__a" among the disallowed tools and as
    // serverName "a" in the settings.
    EXPECT_EQ(compact_json(session_mcp_servers("/w", json::Value::array(), {"a", "b"}, std::string(""))),
              R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__a","mcp__b"],)"
              R"("settings":{"deniedMcpServers":[{"serverName":"a"},{"serverName":"b"}]},"env":{"PALVENOR_SESSION_TOKEN":""}}}}})");
    // Entries of the list are passed on unchanged and in their order.
    EXPECT_EQ(session_mcp_servers("/w", servers, {}, std::nullopt)["mcpServers"], servers);
    EXPECT_EQ(compact_json(cached_token_auth_params()), R"({"methodId":"cached_token","_meta":{"headless":true}})");
}

TEST(ClientPayloads, OwnMcpServers) {
    // The two texts are equal, but they play different parts. norm goes to is_own_mcp_server as an
    // address already in normal form, while session is given to own_mcp_server_names with a space
    // and a slash added, so that function must normalize it.
    auto const session = "http://127.0.0.1:5/mcp";
    auto const norm = "http://127.0.0.1:5/mcp";
    auto const none = json::Value::object();
    struct Case {
        char const* name;
        char const* url;  // nullptr: no url
        bool task_tools;
        bool own;
    };
    Case const cases[] = {
        {"palvenor", nullptr, false, true},
        {"Palvenor", nullptr, false, false},
        {"Palvenor", nullptr, true, true},
        {"palvenor-docs", nullptr, true, true},
        {"PALVENOR_local", nullptr, true, true},
        {"palvenor-docs", nullptr, false, false},
        {"palvenor-", nullptr, true, true},
        {"palvenorx", nullptr, true, false},
        {"palvenor-session", "http://127.0.0.1:5/mcp", true, false},
        {"mine", " HTTP://127.0.0.1:5/MCP// ", false, true},
        {"mine", "http://127.0.0.1:5/mcp2", false, false},
    };
    for (auto const& c : cases) {
        // A fresh copy for each case keeps the url of one from reaching the next.
        json::Value settings = none;
        if (c.url) settings["url"] = c.url;
        EXPECT_EQ(is_own_mcp_server(c.name, settings, norm, c.task_tools), c.own) << c.name;
    }
    // The names of all documents are put together. "palvenor" stands in two of them and is listed
    // once, and the result is sorted, although "zeta" is read first. A list in place of the
    // mcpServers object and a document that is a plain text add no names and cause no failure.
    std::vector<json::Value> docs = {
        json::Value::parse(R"({"mcpServers":{"zeta":{"url":"http://127.0.0.1:5/mcp/"},"palvenor":{},"other":{"url":"x"}}})"),
        json::Value::parse(R"({"mcpServers":{"palvenor":{"url":"y"},"alpha":{"url":"HTTP://127.0.0.1:5/mcp"}}})"),
        json::Value::parse(R"({"mcpServers":[1]})"),
        json::Value::parse(R"("text")"),
    };
    EXPECT_EQ(own_mcp_server_names(docs, std::string(" ") + session + "/", false),
              (std::vector<std::string>{"alpha", "palvenor", "zeta"}));
}

TEST(ClientPayloads, AnswersToPermissionsAndQuestions) {
    // Having a choice is what counts, not its text: an empty option id is still "selected", and
    // nullopt alone means "cancelled".
    EXPECT_EQ(compact_json(permission_result(std::string("allow"))), R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
    EXPECT_EQ(compact_json(permission_result(std::string(""))), R"({"outcome":{"outcome":"selected","optionId":""}})");
    EXPECT_EQ(compact_json(permission_result(std::nullopt)), R"({"outcome":{"outcome":"cancelled"}})");

    struct Case {
        char const* answer;
        char const* expect;  // the result, or the error text
    };
    // An accept without content gets an empty object, but content that is there must be an object,
    // so null is refused. A decline drops the content it came with. The action is compared
    // exactly, which makes "Accept" an error.
    Case const cases[] = {
        {R"({"action":"accept"})", R"({"action":"accept","content":{}})"},
        {R"({"action":"accept","content":{"b":1,"a":2}})", R"({"action":"accept","content":{"b":1,"a":2}})"},
        {R"({"action":"accept","content":null})", "an accepted answer carries an object"},
        {R"({"action":"accept","content":[1]})", "an accepted answer carries an object"},
        {R"({"action":"decline","content":{"a":1}})", R"({"action":"decline"})"},
        {R"({"action":"cancel"})", R"({"action":"cancel"})"},
        {R"({"action":"Accept"})", "an answer is accept, decline or cancel"},
        {R"({"action":5})", "an answer is accept, decline or cancel"},
        {R"({})", "an answer is accept, decline or cancel"},
        {R"("accept")", "an answer is accept, decline or cancel"},
    };
    for (auto const& c : cases) {
        auto r = elicitation_result(json::Value::parse(c.answer));
        // Result and error text share one column, so a case that fails where it should succeed, or
        // the reverse, shows as a plain difference of texts.
        EXPECT_EQ(r ? compact_json(*r) : r.error().text, c.expect) << c.answer;
    }

    // Both booleans are kept, false as well as true. The number 0, the text "true" and null share
    // the key "other", and its absence from the result shows that none of them was taken as a
    // boolean.
    json::Value target = json::Value::object();
    for (auto const& v : {json::Value(false), json::Value(0), json::Value("true"), json::Value(nullptr), json::Value(true)})
        keep_bool_entry(target, v.is_boolean() ? (v.get<bool>() ? "t" : "f") : "other", v);
    EXPECT_EQ(compact_json(target), R"({"f":false,"t":true})");
}

}  // namespace
}  // namespace palvenor::agent
