// ctest-label: messages
#include "helper/agent-host/src/turn/subagent_calls.h"

#include <gtest/gtest.h>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

TEST(SubagentCalls, RecognisesSubagentNotifications) {
    struct Case {
        Value params;
        bool subagent;
    };
    // Either mark is enough: a non-empty text childSessionId, which turns even a plain tool_call
    // into a subagent's, or one of the two update kinds that need no child id. An empty string and
    // the number 5 both count as no child id.
    Case const cases[] = {
        {Value{{"childSessionId", ""}, {"update", Value{{"sessionUpdate", "tool_call"}}}}, false},
        {Value{{"childSessionId", "c1"}, {"update", Value{{"sessionUpdate", "tool_call"}}}}, true},
        {Value{{"update", Value{{"sessionUpdate", "subagent_update"}}}}, true},
        {Value{{"update", Value{{"sessionUpdate", "session_message"}}}}, true},
        {Value{{"childSessionId", 5}, {"update", Value{{"sessionUpdate", "plan"}}}}, false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_subagent_notification(c.params), c.subagent) << c.params;
}

Value claude(char const* kind, Value meta, Value raw = nullptr) {
    Value u{{"sessionUpdate", kind}, {"toolCallId", "t1"}, {"_meta", Value{{"claudeCode", std::move(meta)}}}};
    // rawInput is left out altogether when raw is null, so the reader meets a missing key and not
    // a null value.
    if (!raw.is_null()) u["rawInput"] = std::move(raw);
    return u;
}

TEST(SubagentCalls, ReadsClaudeCodeTaskFacts) {
    // U+3000 is a wide space outside ASCII, and trimming has to remove it too. Nothing is left of
    // the type, so the key is dropped while the call keeps its empty facts object.
    auto facts = claude_subagent_facts(claude("tool_call", Value{{"toolName", "Task"}},
                                              Value{{"subagent_type", "\u3000 "}}));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->first, "t1");
    EXPECT_EQ(facts->second.dump(), "{}");  // still marked as a subagent
    facts = claude_subagent_facts(claude("tool_call", Value{{"toolName", "Agent"}},
                                         Value{{"subagent_type", " plan "}, {"model", " sonnet\n"}}));
    EXPECT_EQ(facts->second.dump(), R"({"type":"plan","model":"sonnet"})");
    // The tool name is matched with its case: "task" is not "Task", and rawInput alone does not
    // make a subagent.
    EXPECT_FALSE(claude_subagent_facts(claude("tool_call", Value{{"toolName", "task"}}, Value::object())));

    // A finished call needs no toolName, as toolResponse alone is read. 1500.5 rounds up to 1501,
    // and the negative duration is dropped, not clamped to 0.
    facts = claude_subagent_facts(claude(
        "tool_call_update",
        Value{{"toolResponse", Value{{"totalTokens", 1500.5}, {"totalToolUseCount", 7}, {"totalDurationMs", -3}}}}));
    EXPECT_EQ(facts->second.dump(), R"({"tokens":1501,"tools":7})");
    // Unlike the model in rawInput, the one in the response keeps its spaces, and it is written
    // after the numbers.
    facts = claude_subagent_facts(
        claude("tool_call_update", Value{{"toolResponse", Value{{"model", " m "}, {"totalDurationMs", 20}}}}));
    EXPECT_EQ(facts->second.dump(), R"({"ms":20,"model":" m "})");
    EXPECT_FALSE(claude_subagent_facts(claude("tool_call_update", Value{{"toolResponse", Value{{"other", 1}}}})));
    EXPECT_FALSE(claude_subagent_facts(claude("plan", Value{{"toolName", "Task"}})));
    EXPECT_FALSE(claude_subagent_facts(Value{{"sessionUpdate", "tool_call"}, {"toolCallId", ""}}));
}

TEST(SubagentCalls, DurationsAndFactsOfFollowedChildren) {
    SubagentTracker tracker = new_subagent_tracker();
    // The tracker is keyed by the bare child id, while the calls below take the entry id with
    // "sub:" in front.
    tracker.subagents["child"].facts = Value{{"type", "explore"}};
    set_subagent_duration(tracker, "sub:child", 1200);
    set_subagent_duration(tracker, "sub:child", 5000);  // the first finish fixes it
    EXPECT_EQ(subagent_facts(tracker, "sub:child")->dump(), R"({"type":"explore","ms":1200})");
    // A prefix with no id, an id with no prefix and an unknown child all miss. Setting a duration
    // must not create the child, or the lookup after it would find facts.
    for (auto id : {"sub:", "child", "sub:other"}) {
        set_subagent_duration(tracker, id, 10);
        EXPECT_FALSE(subagent_facts(tracker, id)) << id;
    }
    tracker.subagents["late"];
    // A negative duration is ignored, but the followed child still answers with an empty object.
    set_subagent_duration(tracker, "sub:late", -1);
    EXPECT_EQ(subagent_facts(tracker, "sub:late")->dump(), "{}");

    std::vector<Value> items{Value{{"id", "a"}}, Value{{"id", "b"}, {"sub", Value::object()}}, Value{{"sub", nullptr}}};
    // Having the "sub" key is what counts, not its value: the empty object and the null both
    // qualify, so two of the three items are found.
    auto const found = subagent_tool_items(items);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ((*found[0])["id"], "b");
    EXPECT_TRUE(subagent_tool_items({Value{{"id", "a"}}}).empty());
}

}  // namespace
}  // namespace palvenor::agent
