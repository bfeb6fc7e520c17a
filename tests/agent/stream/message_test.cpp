// ctest-label: messages
#include "helper/agent-host/src/stream/message.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
json::Value J(char const* text) { return json::Value::parse(text); }
// Compact text shows the order of the keys as well as their values, and the swap-removal checks
// below need both.
std::string C(json::Value const& v) { return json::write_compact(v); }
// Answer and thought chunks have the same shape and differ only in the "sessionUpdate" kind, so
// one builder serves both.
json::Value text_chunk(char const* kind, std::string const& text) {
    return json::Value::object({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}
json::Value answer(std::string const& t) { return text_chunk("agent_message_chunk", t); }
json::Value thought(std::string const& t) { return text_chunk("agent_thought_chunk", t); }
// It has neither kind nor status, so its entry gets "other" and "pending". The fixed id makes a
// repeated use on one message merge into the same entry.
json::Value const kTool = J(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x"})");
// Even a plan without entries counts as something between two pieces of answer and so leads to a
// paragraph break.
json::Value const kPlan = J(R"({"sessionUpdate":"plan","entries":[]})");

TEST(StreamedMessage, StartsWithItsSevenKeys) {
    EXPECT_EQ(C(new_streaming_message()),
              R"({"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"","acp_tools":[],"acp_plan":null})");
}

TEST(StreamedMessage, AWholeTurnInSmall) {
    auto m = new_streaming_message();
    m["cid"] = "h1";
    // The thought comes before any answer text, so no paragraph break is owed and the content
    // starts without blank lines.
    EXPECT_TRUE(handle_session_update(m, thought("Planning")));
    EXPECT_TRUE(handle_session_update(m, answer("Listing the folder.")));
    EXPECT_TRUE(handle_session_update(m, J(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"ls -la"})")));
    // The update carries only a status and content, so kind, command and title remain from the
    // announcement, and the text becomes the output.
    EXPECT_TRUE(handle_session_update(m, J(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
        "content":[{"type":"content","content":{"type":"text","text":"a.txt"}}]})")));
    EXPECT_TRUE(handle_session_update(m, answer("Done.")));
    // par_break was added after "cid" and swap-removed, which leaves the order as it was.
    EXPECT_EQ(C(m), R"({"role":"assistant","streaming":true,"acp":true,"content":"Listing the folder.\n\nDone.",)"
                    R"("thinking":"Planning","acp_tools":[{"id":"t1","kind":"execute","status":"completed",)"
                    R"("command":"ls -la","title":"ls","output":"a.txt"}],"acp_plan":null,"cid":"h1"})");
}

TEST(StreamedMessage, ParagraphBreaks) {
    struct Case { std::vector<json::Value> updates; char const* content; };
    // A break is owed once answer text exists and something else follows it, and it is paid by the
    // next answer chunk. Several interruptions owe a single break, as "a", plan, plan, thought,
    // "b" gives "a\n\nb". None is added where the text already ends in a line feed or is still
    // empty, and chunks in direct succession join without one.
    Case const cases[] = {
        {{answer("Hello"), kTool, answer("Done")}, "Hello\n\nDone"},
        {{answer("Line\n"), kPlan, answer("more")}, "Line\nmore"},
        {{thought("t"), kTool, answer("first")}, "first"},
        {{answer("a"), kPlan, kPlan, thought("x"), answer("b")}, "a\n\nb"},
        {{answer("a"), thought("x"), thought("y"), answer("b"), answer("c")}, "a\n\nbc"},
    };
    for (auto const& c : cases) {
        auto m = new_streaming_message();
        for (auto const& u : c.updates) handle_session_update(m, u);
        EXPECT_EQ(m["content"], c.content);
        // The marker is bookkeeping for the fold and must be gone once the next answer text has
        // arrived.
        EXPECT_FALSE(m.contains("par_break"));
    }
    // A break owed before an image chunk stays owed; the image changes nothing.
    auto m = new_streaming_message();
    handle_session_update(m, answer("a"));
    handle_session_update(m, kTool);
    // A full copy lets the comparison below catch any side effect of the ignored chunk, not only
    // one on the content.
    auto const before = m;
    EXPECT_FALSE(handle_session_update(m, J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})")));
    EXPECT_EQ(m, before);
    EXPECT_EQ(m["par_break"], true);
    // A bare string block is text; the break's removal moves the last key into its place.
    m["cid"] = "h2";
    EXPECT_TRUE(handle_session_update(m, J(R"({"sessionUpdate":"agent_message_chunk","content":"b"})")));
    EXPECT_EQ(C(m), R"({"role":"assistant","streaming":true,"acp":true,"content":"a\n\nb","thinking":"","acp_tools":)"
                    R"([{"id":"t","kind":"other","status":"pending","title":"x"}],"acp_plan":null,"cid":"h2"})");
    // Content of another type is replaced by the text.
    auto odd = J(R"({"content":5})");
    // This message has only the one key, so the update must also cope with the absence of the
    // others.
    EXPECT_TRUE(handle_session_update(odd, answer("x")));
    EXPECT_EQ(odd["content"], "x");
}

TEST(StreamedMessage, PlansAndOtherKinds) {
    auto m = new_streaming_message();
    EXPECT_TRUE(handle_session_update(m, J(R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high"},
        {"content":3,"status":"done"},{"content":"b","status":""},7]})")));
    // Each entry is reduced to content and status, so "priority" goes. An absent or empty status
    // becomes "pending" and a content that is no text becomes "". Even the bare 7 yields an entry,
    // which keeps the number of steps as sent.
    EXPECT_EQ(C(m["acp_plan"]),
              R"([{"content":"a","status":"pending"},{"content":"","status":"done"},{"content":"b","status":"pending"},{"content":"","status":"pending"}])");
    EXPECT_TRUE(handle_session_update(m, J(R"({"sessionUpdate":"plan","entries":"x"})")));
    // Entries that are no list give an empty plan, not null, and replace the earlier plan.
    EXPECT_EQ(C(m["acp_plan"]), "[]");
    // The return value tells the caller whether the message changed, so each refusal below must
    // leave it equal to this copy.
    auto const before = m;
    EXPECT_FALSE(handle_session_update(m, J(R"({"content":"x"})")));
    EXPECT_FALSE(handle_session_update(m, J(R"({"sessionUpdate":7})")));
    EXPECT_FALSE(handle_session_update(m, J(R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})")));
    EXPECT_FALSE(handle_session_update(m, J(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}})")));
    EXPECT_EQ(m, before);
}

TEST(StreamedMessage, UsageReportsAreNoChange) {
    // A null usage means that the report must be ignored and "acp_usage" never created.
    struct Case { char const* update; char const* usage; };
    // Numbers may come as text, with blanks around them or an exponent: " 1.5e3 " gives 1500.
    // Halves round away from zero, so "200000.5" gives 200001 and -2.5 gives -3, and 1e30 is held
    // at the largest signed 64-bit value. A size of 0, words, infinities, booleans and an absent
    // "used" discard the whole report.
    Case const cases[] = {
        {R"({"used":"12345","size":200000})", R"({"used":12345,"size":200000})"},
        {R"({"used":" 1.5e3 ","size":"200000.5"})", R"({"used":1500,"size":200001})"},
        {R"({"used":-2.5,"size":10})", R"({"used":-3,"size":10})"},
        {R"({"used":1e30,"size":1})", R"({"used":9223372036854775807,"size":1})"},
        {R"({"used":1,"size":0})", nullptr},
        {R"({"used":"many","size":10})", nullptr},
        {R"({"used":"infinity","size":10})", nullptr},
        {R"({"used":1,"size":"-inf"})", nullptr},
        {R"({"used":true,"size":10})", nullptr},
        {R"({"size":10})", nullptr},
    };
    for (auto const& c : cases) {
        auto m = new_streaming_message();
        auto u = J(c.update);
        u["sessionUpdate"] = "usage_update";
        // The result is false even where the usage is stored, so a caller cannot learn from it
        // that "acp_usage" was written.
        EXPECT_FALSE(handle_session_update(m, u)) << c.update;
        if (c.usage) EXPECT_EQ(C(m["acp_usage"]), c.usage) << c.update;
        else EXPECT_FALSE(m.contains("acp_usage")) << c.update;
    }
}
}  // namespace
