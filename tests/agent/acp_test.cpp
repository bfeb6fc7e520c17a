// ctest-label: wire agent
#include "helper/agent-host/src/agent/acp.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace palvenor::agent {
namespace {

// A short description of what a line parses into, for table comparisons.
std::string describe(std::optional<RpcMessage> const& m) {
    if (!m) return "none";
    if (auto* r = std::get_if<RpcRequest>(&*m)) return "request " + compact_json(r->id) + " " + r->method + " " + compact_json(r->params);
    if (auto* n = std::get_if<RpcNotification>(&*m)) return "notification " + n->method + " " + compact_json(n->params);
    auto const& resp = std::get<RpcResponse>(*m);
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
    for (auto const& c : cases) EXPECT_EQ(describe(parse_rpc_message(c.line)), c.expect) << c.line;
    // A NUL byte after the object (or anywhere) is text after the value, not the end of the line.
    for (std::string_view line : {std::string_view("{\"id\":1,\"result\":1}\0", 20),
                                  std::string_view("{\"id\":1,\"result\":1}\0{\"id\":2}", 28)})
        EXPECT_EQ(describe(parse_rpc_message(line)), "none");
}

TEST(ParseRpcMessage, NestingDeeperThan127Fails) {
    auto nested = [](int depth) {
        return R"({"id":1,"result":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(parse_rpc_message(nested(127)).has_value());
    EXPECT_FALSE(parse_rpc_message(nested(128)).has_value());
    // Brackets inside texts do not count.
    EXPECT_TRUE(parse_rpc_message(R"({"id":1,"result":")" + std::string(300, '[') + R"("})").has_value());
}

TEST(RpcLines, BuildersWriteTheWireForm) {
    EXPECT_EQ(rpc_request_line(1, "initialize", nullptr), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":null})");
    EXPECT_EQ(rpc_notification_line("session/cancel", json::Value::parse(R"({"sessionId":"s"})")),
              R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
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
        if (c.data) e.data = json::Value::parse(c.data);
        EXPECT_EQ(rpc_error_text(e), c.expect) << (c.data ? c.data : "none");
    }
}

TEST(ClientPayloads, InitializeParamsFollowTheSubagentsSetting) {
    EXPECT_EQ(compact_json(build_initialize_params("0.1.0", true)),
              R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
              R"("terminal":false,"elicitation":{"form":{}},"subagents":{}},)"
              R"("clientInfo":{"name":"palvenor-desktop","title":"Palvenor Desktop","version":"0.1.0"}})");
    struct Case {
        char const* value;  // nullptr: unset
        bool subagents;
    };
    Case const cases[] = {{nullptr, true}, {"", true}, {"tree", true}, {"flatter", true},
                          {"flat", false}, {"FLAT", false}, {"  Flat \t", false}, {"fl\xFF" "at", true}};
    for (auto const& c : cases) {
        if (c.value) ::setenv("PALVENOR_SUBAGENTS", c.value, 1);
        else ::unsetenv("PALVENOR_SUBAGENTS");
        EXPECT_EQ(initialize_params(kClientVersion)["clientCapabilities"].contains("subagents"), c.subagents)
            << (c.value ? c.value : "unset");
    }
    ::unsetenv("PALVENOR_SUBAGENTS");
}

TEST(ClientPayloads, SessionServerAndOpenParams) {
    EXPECT_EQ(compact_json(session_server_entry("http://127.0.0.1:9/mcp", "tok", "", "")),
              R"({"type":"http","name":"palvenor-session","url":"http://127.0.0.1:9/mcp",)"
              R"("headers":[{"name":"Authorization","value":"Bearer tok"}]})");
    auto full = session_server_entry("u", "b", "task", "s1");
    EXPECT_EQ(compact_json(full["headers"]),
              R"([{"name":"Authorization","value":"Bearer b"},{"name":"X-Palvenor-Tools","value":"task"},)"
              R"({"name":"X-Palvenor-Session","value":"s1"}])");

    auto servers = json::Value::array({full});
    EXPECT_EQ(compact_json(session_mcp_servers("/w", json::Value::array(), {}, std::nullopt)),
              R"({"cwd":"/w","mcpServers":[]})");
    EXPECT_EQ(compact_json(session_mcp_servers("/w", json::Value::array(), {}, std::string("t"))),
              R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{"env":{"PALVENOR_SESSION_TOKEN":"t"}}}}})");
    EXPECT_EQ(compact_json(session_mcp_servers("/w", json::Value::array(), {"a", "b"}, std::string(""))),
              R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__a","mcp__b"],)"
              R"("settings":{"deniedMcpServers":[{"serverName":"a"},{"serverName":"b"}]},"env":{"PALVENOR_SESSION_TOKEN":""}}}}})");
    EXPECT_EQ(session_mcp_servers("/w", servers, {}, std::nullopt)["mcpServers"], servers);
    EXPECT_EQ(compact_json(cached_token_auth_params()), R"({"methodId":"cached_token","_meta":{"headless":true}})");
}

TEST(ClientPayloads, OwnMcpServers) {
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
        json::Value settings = none;
        if (c.url) settings["url"] = c.url;
        EXPECT_EQ(is_own_mcp_server(c.name, settings, norm, c.task_tools), c.own) << c.name;
    }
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
    EXPECT_EQ(compact_json(permission_result(std::string("allow"))), R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
    EXPECT_EQ(compact_json(permission_result(std::string(""))), R"({"outcome":{"outcome":"selected","optionId":""}})");
    EXPECT_EQ(compact_json(permission_result(std::nullopt)), R"({"outcome":{"outcome":"cancelled"}})");

    struct Case {
        char const* answer;
        char const* expect;  // the result, or the error text
    };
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
        EXPECT_EQ(r ? compact_json(*r) : r.error(), c.expect) << c.answer;
    }

    json::Value target = json::Value::object();
    for (auto const& v : {json::Value(false), json::Value(0), json::Value("true"), json::Value(nullptr), json::Value(true)})
        keep_bool_entry(target, v.is_boolean() ? (v.get<bool>() ? "t" : "f") : "other", v);
    EXPECT_EQ(compact_json(target), R"({"f":false,"t":true})");
}

}  // namespace
}  // namespace palvenor::agent
