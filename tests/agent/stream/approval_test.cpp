// ctest-label: messages
#include "helper/agent-host/src/stream/approval.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
json::Value J(char const* text) { return json::Value::parse(text); }
std::string C(json::Value const& v) { return json::write_compact(v); }

TEST(ApprovalMessages, TheWholeMessageInItsKeyOrder) {
    EXPECT_EQ(C(permission_request_message(J(R"({"requestId":"7","sessionId":"s","toolCall":{"kind":"execute",
        "title":"rm -rf build","rawInput":{"command":"rm -rf build","timeout":30,"env":null}},
        "options":[{"optionId":"ok","name":"Allow","kind":"allow_once"},{"optionId":"always","name":"Always","kind":"allow_always"},
                   {"optionId":"no","name":"Reject","kind":"reject_once"}]})"))),
              R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":"7"},"board_id":"",)"
              R"("tool_kind":"execute","command":"rm -rf build","tool":{"server":"","name":""},)"
              R"("args":[["command","rm -rf build"],["timeout","30"]],"pending":{"summary":"","danger":false,"details":[]},)"
              R"("acp_options":{"allow_once":"ok","allow_always":"always","reject_once":"no"},"decided":""})");
    EXPECT_EQ(C(permission_request_message(J(R"({"requestId":3})"))),
              R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":""},"board_id":"",)"
              R"("tool_kind":"other","tool":{"server":"","name":""},"args":[],"pending":{"summary":"Tool call","danger":false,)"
              R"("details":[]},"acp_options":{"allow_once":"","allow_always":"","reject_once":""},"decided":""})");
}

TEST(ApprovalMessages, SummariesToolsAndCommands) {
    struct Case { char const* call; char const* tool_kind; char const* command; char const* tool; char const* summary; bool danger; };
    Case const cases[] = {
        {R"({"title":"","kind":"read"})", "read", nullptr, R"({"server":"","name":""})", "read", false},
        {R"({"title":""})", "other", nullptr, R"({"server":"","name":""})", "Tool call", false},
        {R"({"kind":"other","title":"mcp__S__T","name":"Read"})", "other", nullptr, R"({"server":"S","name":"T"})", "S: T", false},
        {R"({"kind":"other","title":"mcp__a__b","name":"mcp__c__d"})", "other", nullptr, R"({"server":"c","name":"d"})", "c: d", false},
        {R"({"kind":"execute","title":"ls","rawInput":{"command":"ls -la"}})", "execute", "ls -la", R"({"server":"","name":""})", "ls", false},
        {R"({"kind":"execute","title":"make"})", "execute", "make", R"({"server":"","name":""})", "", false},
        {R"({"kind":"execute","title":"mcp__x__run","rawInput":{"command":""}})", "execute", "mcp__x__run", R"({"server":"x","name":"run"})", "x: run", false},
        {R"({"kind":"delete","title":"rm a","name":7})", "delete", nullptr, R"({"server":"","name":""})", "rm a", true},
        {R"({"kind":"Delete","title":"rm a","name":"Remove"})", "Delete", nullptr, R"({"server":"","name":"Remove"})", "rm a", false},
    };
    for (auto const& c : cases) {
        auto m = permission_request_message(json::Value::object({{"toolCall", J(c.call)}}));
        EXPECT_EQ(m["tool_kind"], c.tool_kind) << c.call;
        if (c.command) EXPECT_EQ(m["command"], c.command) << c.call;
        else EXPECT_FALSE(m.contains("command")) << c.call;
        EXPECT_EQ(C(m["tool"]), c.tool) << c.call;
        EXPECT_EQ(m["pending"]["summary"], c.summary) << c.call;
        EXPECT_EQ(m["pending"]["danger"], c.danger) << c.call;
    }
    // A wrapped raw input shows the inner call's arguments.
    auto m = permission_request_message(J(R"({"toolCall":{"rawInput":{"tool_name":"Write","tool_input":"{\"file_path\":\"a\"}"}}})"));
    EXPECT_EQ(C(m["args"]), R"([["file_path","a"]])");
}

TEST(ApprovalMessages, OptionIds) {
    struct Case { char const* options; char const* ids; };
    Case const cases[] = {
        {R"([{"optionId":"ra","kind":"reject_always"},{"optionId":"ro","kind":"reject_once"}])",
         R"({"allow_once":"","allow_always":"","reject_once":"ro"})"},
        {R"([{"optionId":"","kind":"reject_once"},{"optionId":"ra","kind":"reject_always"}])",
         R"({"allow_once":"","allow_always":"","reject_once":"ra"})"},
        {R"([{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"allow_always"}])",
         R"({"allow_once":"a","allow_always":"b","reject_once":""})"},
        {R"([{"kind":"allow_once"},{"optionId":"second","kind":"allow_once"}])",
         R"({"allow_once":"","allow_always":"","reject_once":""})"},
        {R"([{"optionId":5,"kind":"reject_once"},{"optionId":"","kind":"reject_always"}])",
         R"({"allow_once":"","allow_always":"","reject_once":""})"},
        {R"({"optionId":"a","kind":"allow_once"})", R"({"allow_once":"","allow_always":"","reject_once":""})"},
    };
    for (auto const& c : cases) {
        auto m = permission_request_message(json::Value::object({{"options", J(c.options)}}));
        EXPECT_EQ(C(m["acp_options"]), c.ids) << c.options;
    }
}

TEST(ApprovalMessages, CodexToolApprovals) {
    auto request = codex_approval_request(J(R"({"requestId":"9","sessionId":"s","message":"Allow the board MCP server to run tool \"cards_get\"?",
        "_meta":{"codex_approval_kind":"mcp_tool_call","tool_params":{"id":1}}})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(C(*request), R"({"requestId":"9","sessionId":"s","toolCall":{"kind":"other","title":"mcp__board__cards_get",)"
                           R"("name":"mcp__board__cards_get","rawInput":{"id":1}},"options":[{"optionId":"once","name":"Allow once","kind":"allow_once"}]})");
    auto m = permission_request_message(*request);
    EXPECT_EQ(C(m["tool"]), R"({"server":"board","name":"cards_get"})");
    EXPECT_EQ(m["pending"]["summary"], "board: cards_get");
    auto no_params = codex_approval_request(J(R"({"requestId":1,"message":"Allow the b MCP server to run tool \"t\"?",
        "_meta":{"codex_approval_kind":"mcp_tool_call"}})"));
    ASSERT_TRUE(no_params);
    EXPECT_TRUE((*no_params)["toolCall"]["rawInput"].is_null());
    EXPECT_EQ((*no_params)["requestId"], "");
    for (auto const* message : {"Allow the b MCP server to run tool \"t\"", "Allow the b MCP server to run tool \"t\"? ok",
                                "Allow the b c MCP server to run tool \"t\"?", "allow the b MCP server to run tool \"t\"?",
                                "Allow the b MCP server to run tool \"t\"?\n", "Allow the b\xC2\xA0" "c MCP server to run tool \"t\"?"}) {
        auto e = json::Value::object({{"message", message}, {"_meta", {{"codex_approval_kind", "mcp_tool_call"}}}});
        EXPECT_FALSE(codex_approval_request(e)) << message;
    }
    EXPECT_FALSE(codex_approval_request(J(R"({"message":"Allow the b MCP server to run tool \"t\"?","_meta":{"codex_approval_kind":"exec"}})")));
    EXPECT_FALSE(codex_approval_request(J(R"({"message":"Allow the b MCP server to run tool \"t\"?"})")));
}
}  // namespace
