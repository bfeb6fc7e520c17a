// ctest-label: messages
#include "helper/agent-host/src/stream/finish.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/stream/message.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
json::Value J(char const* text) { return json::Value::parse(text); }
// Comparing the compact text also checks the order of the keys, which several expectations below
// depend on.
std::string C(json::Value const& v) { return json::write_compact(v); }
// The closing fence ends the returned text, so a caller adds whatever should follow it: white
// space, which still lets the block match, or words, which prevent the match.
std::string block(std::string const& json) { return "```actions\n" + json + "\n```"; }

TEST(FinishedMessage, DropsTheStreamingFormKeepingTheOrderOfSwapRemoval) {
    auto m = new_streaming_message();
    // "cid", "by" and "par_break" are new keys and go behind the seven starting ones in this
    // order, while "content" exists already and keeps its place. The expected order at the end
    // follows from this starting order.
    m["cid"] = "h1";
    m["by"] = J(R"({"kind":"acp"})");
    m["content"] = "Hi  \n";
    m["par_break"] = true;
    // No tool may look as if it were still running once the turn is over: "pending" and
    // "in_progress" become "failed". A completed entry, one without a status and the bare 7 come
    // through unchanged.
    m["acp_tools"] = J(R"([{"id":"a","status":"completed"},{"id":"b","status":"pending"},{"id":"c","status":"in_progress"},{"id":"d"},7])");
    // The content is not empty, so the fallback must not appear in the result.
    finish_streaming_message(m, "end_turn", "fallback");
    // Each removal moves the last key into the gap: "par_break" into "streaming"'s place, then "by" into
    // its; "cid" fills "acp_plan"'s place and then "thinking"'s. Without a block the text stays as it is.
    EXPECT_EQ(C(m), R"({"role":"assistant","by":{"kind":"acp"},"acp":true,"content":"Hi  \n","cid":"h1",)"
                    R"("acp_tools":[{"id":"a","status":"completed"},{"id":"b","status":"failed"},)"
                    R"({"id":"c","status":"failed"},{"id":"d"},7]})");
}

TEST(FinishedMessage, FallbacksAndCancel) {
    struct Case { char const* message; char const* reason; char const* fallback; char const* finished; };
    // "cancelled" adds "stopped" and never brings in the fallback, even where the content is empty
    // or absent. With the other reasons an empty or non-text content becomes the fallback, so 7
    // turns into "" when the fallback is empty. A "thinking" of 0 and empty plan and tool lists
    // are removed, while a "thinking" of [] and a plan with entries stay.
    Case const cases[] = {
        {R"({"content":""})", "cancelled", "F", R"({"content":"","stopped":true})"},
        {R"({"x":1})", "cancelled", "F", R"({"x":1,"stopped":true})"},
        {R"({"content":"text"})", "cancelled", "F", R"({"content":"text","stopped":true})"},
        {R"({"content":"","thinking":"t"})", "end_turn", "F", R"({"content":"F","thinking":"t"})"},
        {R"({"content":"","thinking":[]})", "error", "", R"({"content":"","thinking":[]})"},
        {R"({"content":7,"thinking":0,"acp_plan":[],"acp_tools":[]})", "error", "", R"({"content":""})"},
        {R"({"content":"","acp_plan":[{"content":"a","status":"pending"}]})", "end_turn", "F",
         R"({"content":"F","acp_plan":[{"content":"a","status":"pending"}]})"},
    };
    for (auto const& c : cases) {
        auto m = J(c.message);
        finish_streaming_message(m, c.reason, c.fallback);
        EXPECT_EQ(C(m), c.finished) << c.message;
    }
}

TEST(FinishedMessage, ActionBlocksBecomeActions) {
    auto m = J(R"({"content":""})");
    // The white space after the closing fence belongs to the match, and the blank lines before the
    // block are trimmed from the text that remains.
    m["content"] = "Here is a plan.\n\n" + block(R"([{"kind":"nudge","user":"u1","card":"c1"}])") + "\n  ";
    finish_streaming_message(m, "end_turn", "F");
    EXPECT_EQ(C(m), R"({"content":"Here is a plan.","actions":[{"kind":"nudge","user":"u1","card":"c1"}]})");
    // Only a block: the fallback text, with the actions.
    auto only = json::Value::object({{"content", block(R"([{"kind":"build_automation","x":1}])")}});
    // Cutting the block leaves no text, so the fallback fills the content. The key "x" is not one
    // that this kind carries and is dropped from the action.
    finish_streaming_message(only, "end_turn", "F");
    EXPECT_EQ(C(only), R"({"content":"F","actions":[{"kind":"build_automation"}]})");
    // Invalid JSON is still cut; an existing actions value stays.
    auto bad = json::Value::object({{"content", "a " + block("[oops")}, {"actions", 1}});
    // Cutting and parsing are separate steps: the block goes although "[oops" yields no entries,
    // and with no entries there is nothing to put in place of the existing 1.
    finish_streaming_message(bad, "end_turn", "F");
    EXPECT_EQ(C(bad), R"({"content":"a","actions":1})");
    // Text after the block: no match.
    auto after = json::Value::object({{"content", block("[]") + " more"}});
    // The block has to stand at the very end of the content; otherwise the fences stay in the text
    // as they were written.
    finish_streaming_message(after, "end_turn", "F");
    EXPECT_EQ(after["content"], block("[]") + " more");
}

TEST(FinishedMessage, SplittingTheBlock) {
    // Two blocks: the match runs from the first fence to the last; not JSON, so no entries.
    auto [text, actions] = split_actions_block("x\n" + block("[1]") + "\nmid\n" + block("[2]"));
    EXPECT_EQ(text, "x");
    EXPECT_TRUE(actions.empty());
    // A block closed with Unicode white space after it; an ideographic space before the JSON.
    auto [t2, a2] = split_actions_block("y ```actions\xE3\x80\x80[{\"kind\":\"walkthrough\",\"mission\":\"m\"}]```\xC2\xA0\n");
    // The JSON needs no line of its own: the fence may open in the middle of a line, and the blank
    // before it is trimmed.
    EXPECT_EQ(t2, "y");
    EXPECT_EQ(C(a2), R"([{"kind":"walkthrough","mission":"m"}])");
    // Five valid items and an invalid one before them: three entries.
    auto [t3, a3] = split_actions_block(block(R"([{"kind":"nudge"},{"kind":"assign","user":"a","card":"b"},
        {"kind":"walkthrough","mission":"1"},{"kind":"walkthrough","mission":"2"},{"kind":"walkthrough","mission":"3"},
        {"kind":"walkthrough","mission":"4"}])"));
    // The limit of three counts valid items only. The "nudge" without user and card is dropped
    // first and takes no place, so the result is "assign" and walkthroughs 1 and 2, while 3 and 4
    // fall away.
    EXPECT_EQ(C(a3), R"([{"kind":"assign","user":"a","card":"b"},{"kind":"walkthrough","mission":"1"},{"kind":"walkthrough","mission":"2"}])");
    auto [t4, a4] = split_actions_block(block(R"({"kind":"nudge","user":"a","card":"b"})"));
    // The block must hold an array; a single valid action outside one gives no entries.
    EXPECT_TRUE(a4.empty());
    // The split itself leaves the text empty. Putting in a fallback is left to
    // finish_streaming_message.
    EXPECT_EQ(t4, "");
}

TEST(FinishedMessage, ActionKinds) {
    std::string steps;
    for (int i = 0; i < 10; ++i) steps += std::string(i ? "," : "") + R"({"step":"s)" + std::to_string(i) + R"(","instruction":"i"})";
    // Ten steps and a title of 200 characters both exceed their limits, so the result shows the
    // cut to 8 steps and 120 characters. An oversized tour is shortened, not refused.
    std::string const tour = R"({"kind":"tour","title":")" + std::string(200, 't') + R"(","steps":[)" + steps + "]}";
    auto [t, a] = split_actions_block(block("[" + tour + "]"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["title"], std::string(120, 't'));
    EXPECT_EQ(a[0]["steps"].size(), 8u);
    auto [t1, a1] = split_actions_block(block(R"([{"kind":"tour","title":"T","steps":[5,{"step":1,"instruction":")" +
                                              std::string(500, 'i') + R"("}]}])"));
    // A step that is no object keeps its place with two empty texts, so the steps after it do not
    // move up.
    EXPECT_EQ(C(a1[0]["steps"][0]), R"({"step":"","instruction":""})");
    // Instructions are cut as titles are, but at 400 characters.
    EXPECT_EQ(a1[0]["steps"][1]["instruction"], std::string(400, 'i'));

    // A null action means that the item must be dropped.
    struct Case { char const* item; char const* action; };
    // Required fields decide whether an item survives: "visible" must be a real boolean, "scope"
    // is accepted here as "you" or "everyone", and "columns" must be an object. Optional ones fall
    // back instead: a "board" that is no text becomes "", and an "auto" of "yes" becomes false.
    // Among the columns, "title", "select", "completed", the empty name and values that are not
    // boolean are left out, but a column set to false is kept.
    Case const cases[] = {
        {R"({"kind":"set_view","view":"v","visible":true,"scope":"you","auto":"yes","extra":1})",
         R"({"kind":"set_view","view":"v","visible":true,"scope":"you","board":"","auto":false})"},
        {R"({"kind":"set_view","view":"v","visible":false,"scope":"everyone","board":"b","auto":true})",
         R"({"kind":"set_view","view":"v","visible":false,"scope":"everyone","board":"b","auto":true})"},
        {R"({"kind":"set_view","view":"v","visible":true,"scope":"all"})", nullptr},
        {R"({"kind":"set_view","view":"v","visible":"true","scope":"you"})", nullptr},
        {R"({"kind":"set_columns","columns":{"a":true,"title":true,"select":false,"completed":true,"":true,"b":"x","c":false},"board":3})",
         R"({"kind":"set_columns","columns":{"a":true,"c":false},"board":"","auto":false})"},
        {R"({"kind":"set_columns","columns":[]})", nullptr},
        {R"({"kind":"nudge","user":"u","card":5})", nullptr},
        {R"({"kind":"walkthrough"})", nullptr},
        {R"({"kind":"unknown"})", nullptr},
        {R"({"kind":5})", nullptr},
        {R"(["kind"])", nullptr},
    };
    for (auto const& c : cases) {
        auto [text, actions] = split_actions_block(block(std::string("[") + c.item + "]"));
        if (c.action) {
            // The size is asserted because the next line reads the first entry, which an empty
            // result does not have.
            ASSERT_EQ(actions.size(), 1u) << c.item;
            EXPECT_EQ(C(actions[0]), c.action);
        } else {
            EXPECT_TRUE(actions.empty()) << c.item;
        }
    }
    std::string columns;
    for (int i = 0; i < 70; ++i) columns += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\":true";
    auto [t5, a5] = split_actions_block(block(R"([{"kind":"set_columns","columns":{)" + columns + "}}]"));
    // Of the 70 valid columns 60 remain; the action itself is still accepted.
    EXPECT_EQ(a5[0]["columns"].size(), 60u);
}

TEST(FinishedMessage, AnUnclosedFenceInALongAnswer) {
    // The filler repeats triple backticks, so each line offers another possible end for the open
    // block. None of them may count, because text always follows, and finding that out must stay
    // affordable over ten megabytes.
    std::string text = "start ```actions\n[";
    text.reserve(10u << 20);
    while (text.size() < (10u << 20)) text += "{\"kind\":\"nudge\"}, lorem ipsum \xE6\xBC\xA2\xE5\xAD\x97 ``` ``\n";
    text += "end";
    auto m = json::Value::object({{"content", text}});
    finish_streaming_message(m, "end_turn", "F");
    // Comparing sizes keeps a failure from printing two texts of ten megabytes.
    EXPECT_EQ(m["content"].get_ref<std::string const&>().size(), text.size());
    EXPECT_FALSE(m.contains("actions"));
    // And a closed one at the end of a long answer.
    text += "\n" + block("[{\"kind\":\"build_automation\"}]");
    auto [rest, actions] = split_actions_block(text);
    EXPECT_EQ(actions.size(), 0u);  // the capture runs from the first fence: not JSON
    EXPECT_EQ(rest, "start");
}
}  // namespace
