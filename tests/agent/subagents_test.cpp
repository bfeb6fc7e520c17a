// ctest-label: messages
#include "helper/agent-host/src/subagents.h"

#include <algorithm>

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
// Feeds hand-written JSON notifications to a subagent tracker and compares what comes back: the
// updates to pass on, and the ids of entries whose facts changed. announce and from_child wrap an
// update in the params that route_subagent_update expects, while J and C turn text into JSON and
// back. The tracker carries state from call to call, so within a test the order of the steps
// matters: a child has to be announced before its own notifications count. The last test covers
// the sort order of subagent items on its own, without a tracker.
json::Value J(char const* text) { return json::Value::parse(text); }
std::string C(json::Value const& v) { return json::write_compact(v); }
// Wraps the list in one JSON array, so a whole result is compared as text; the order of keys
// counts as well as their values.
std::string C(std::vector<json::Value> const& v) { return json::write_compact(json::Value(v)); }
// Builds an announcement of a subagent. Without child it comes from the root session; with child
// it comes from inside that child, which makes the new subagent a nested one.
json::Value announce(char const* update, char const* child = nullptr) {
    auto params = json::Value::object({{"sessionId", "root"}, {"update", J(update)}});
    // Set after parsing, so the JSON passed in needs only the fields under test.
    params["update"]["sessionUpdate"] = "subagent_update";
    if (child) params["childSessionId"] = child;
    return params;
}
// Unlike announce, this sets no sessionUpdate: the JSON passed in must name its own kind.
json::Value from_child(char const* child, char const* update) {
    return json::Value::object({{"sessionId", "root"}, {"childSessionId", child}, {"update", J(update)}});
}

// One tracker runs through the whole test, so each step depends on the announcements before it.
TEST(Subagents, AnnouncementsBecomeThinkEntries) {
    auto t = new_subagent_tracker();
    // The blank title is passed over and the trimmed description takes its place, so "  " and "
    // Explore code " give the title "Explore code".
    auto r = route_subagent_update(t, announce(R"({"sessionId":"c1","title":"  ","description":" Explore code ","state":"running"})"));
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Explore code","status":"in_progress"}])");
    // The first announcement sets a fact (the type), so the entry is reported as touched. Its id
    // is the session id behind "sub:".
    EXPECT_EQ(r.touched, (std::vector<std::string>{"sub:c1"}));
    EXPECT_EQ(C(t.subagents["c1"].facts), R"({"type":"Explore code"})");
    // Announced again: only the new title and status; the description does not replace the type.
    r = route_subagent_update(t, announce(R"({"sessionId":"c1","title":"Explorer","description":"Other","state":{"state":"idle","stopReason":"cancelled"},"stopReason":"end_turn"})"));
    // The stopReason inside the state object wins over the one beside it: "cancelled" gives
    // failed, where "end_turn" would have given completed.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","title":"Explorer","status":"failed"}])");
    // A new title and status are not facts, so nothing is touched.
    EXPECT_TRUE(r.touched.empty());
    r = route_subagent_update(t, announce(R"({"sessionId":"c1","state":"paused"})"));
    // "paused" maps to no status and there is no title either, so nothing is left to send for an
    // entry that already exists.
    EXPECT_TRUE(r.updates.empty());
    // A nested subagent hangs under its parent's entry; under an unknown child it is dropped.
    r = route_subagent_update(t, announce(R"({"sessionId":"c2","state":"idle"})", "c1"));
    // With neither title nor description the title falls back to "Subagent", and idle without a
    // stopReason counts as completed.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c2","kind":"think","title":"Subagent","status":"completed",)"
                            R"("_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])");
    EXPECT_TRUE(route_subagent_update(t, announce(R"({"sessionId":"c3"})", "ghost")).updates.empty());
    // A later announcement through another child never changes the parent.
    route_subagent_update(t, announce(R"({"sessionId":"c2","title":"again"})"));
    // The second announcement of c2 names no child, as if it came from the root, yet the parent
    // stays c1.
    EXPECT_EQ(t.subagents["c2"].parent, "c1");
    // Each followed subagent is listed once, in the order of first announcement; the dropped c3
    // leaves no trace here.
    EXPECT_EQ(t.order, (std::vector<std::string>{"c1", "c2"}));
    // An empty session id cannot name an entry, so the announcement is ignored.
    EXPECT_TRUE(route_subagent_update(t, announce(R"({"sessionId":""})")).updates.empty());
}

TEST(Subagents, StatusesOfAnnouncements) {
    struct Case { char const* update; char const* status; };
    // A null status means that the update must have no status key at all. When state is an object
    // without a stopReason, the one beside it is used:
    // {"state":{"state":"idle"},"stopReason":"error"} gives failed.
    Case const cases[] = {
        {R"({"state":"requires_action"})", "in_progress"},
        {R"({"state":"idle","stopReason":"end_turn"})", "completed"},
        {R"({"state":"idle","stopReason":"refusal"})", "failed"},
        {R"({"state":"idle","stopReason":"error"})", "failed"},
        {R"({"state":{"state":"idle"},"stopReason":"error"})", "failed"},
        {R"({"state":"unknown"})", nullptr},
        {R"({"state":5})", nullptr},
    };
    for (auto const& c : cases) {
        // A fresh tracker makes each case a first announcement, which yields one update even when
        // the state is not understood.
        auto t = new_subagent_tracker();
        auto u = J(c.update);
        u["sessionId"] = "c";
        // Goes straight to apply_subagent_update, so no params need to be built around the update.
        auto r = apply_subagent_update(t, "", u);
        // Has to be an ASSERT: the next lines read updates[0], which must not happen on an empty
        // list.
        ASSERT_EQ(r.updates.size(), 1u);
        if (c.status) EXPECT_EQ(r.updates[0]["status"], c.status) << c.update;
        else EXPECT_FALSE(r.updates[0].contains("status")) << c.update;
    }
}

TEST(Subagents, AChildsOwnNotifications) {
    auto t = new_subagent_tracker();
    // Before its announcement a child is not followed.
    EXPECT_TRUE(route_subagent_update(t, from_child("c", R"({"sessionUpdate":"tool_call","toolCallId":"x"})")).updates.empty());
    route_subagent_update(t, announce(R"({"sessionId":"c","title":"T"})"));
    auto r = route_subagent_update(t, from_child("c", R"({"sessionUpdate":"tool_call","toolCallId":"x","_meta":{"other":1,"claudeCode":null}})"));
    // The parent link is merged into the existing _meta: "other" stays, and the null claudeCode is
    // replaced by an object.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call","toolCallId":"x","_meta":{"other":1,"claudeCode":{"parentToolUseId":"sub:c"}}}])");
    // The first sight of tool id "x" raises the tool count, which touches the child's entry.
    EXPECT_EQ(r.touched, (std::vector<std::string>{"sub:c"}));
    r = route_subagent_update(t, from_child("c", R"({"sessionUpdate":"tool_call","toolCallId":"x"})"));
    EXPECT_EQ(r.updates.size(), 1u);
    // The same id again is still passed on but not counted twice.
    EXPECT_TRUE(r.touched.empty());
    r = route_subagent_update(t, from_child("c", R"({"sessionUpdate":"tool_call","toolCallId":7,"_meta":"odd"})"));
    // An id that is not a string goes through as written but is not counted, and a _meta that is
    // not an object is replaced.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call","toolCallId":7,"_meta":{"claudeCode":{"parentToolUseId":"sub:c"}}}])");
    EXPECT_TRUE(r.touched.empty());
    // Three calls were passed on, but only "x" counted, once. There is no type, because the
    // announcement had a title and no description.
    EXPECT_EQ(C(t.subagents["c"].facts), R"({"tools":1})");
    r = route_subagent_update(t, from_child("c", R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed"})"));
    // Updates to a tool call pass through unchanged, without the parent link that the call itself
    // was given.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed"}])");
    // Usage, model, and the kinds that never reach the parent.
    EXPECT_EQ(route_subagent_update(t, from_child("c", R"({"sessionUpdate":"usage_update","used":1234.5})")).touched.size(), 1u);
    // A negative count and, below, a number written as a string are ignored, so the earlier token
    // count stands.
    EXPECT_TRUE(route_subagent_update(t, from_child("c", R"({"sessionUpdate":"usage_update","used":-5})")).touched.empty());
    EXPECT_TRUE(route_subagent_update(t, from_child("c", R"({"sessionUpdate":"usage_update","used":"9"})")).touched.empty());
    // The model is found by its category, after the unrelated "mode" option is passed over.
    EXPECT_EQ(route_subagent_update(t, from_child("c", R"({"sessionUpdate":"config_option_update","configOptions":[
        {"id":"mode","currentValue":"x"},{"category":"model","currentValue":"opus"}]})")).touched.size(), 1u);
    EXPECT_TRUE(route_subagent_update(t, from_child("c", R"({"sessionUpdate":"config_option_update","configOptions":[
        {"id":"model","currentValue":""}]})")).touched.empty());
    // 1234.5 tokens were rounded to 1235, and the empty model value did not replace "opus".
    EXPECT_EQ(C(t.subagents["c"].facts), R"({"tools":1,"tokens":1235,"model":"opus"})");
    for (auto const* kind : {"agent_message_chunk", "agent_thought_chunk", "plan", "current_mode_update"}) {
        auto u = json::Value::object({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", "x"}}}});
        auto p = json::Value::object({{"sessionId", "root"}, {"childSessionId", "c"}, {"update", u}});
        auto rr = route_subagent_update(t, p);
        EXPECT_TRUE(rr.updates.empty() && rr.touched.empty()) << kind;
    }
    route_subagent_update(t, from_child("c", R"({"sessionUpdate":"usage_update","used":1e30})"));
    // A count too large for 64 unsigned bits is held at the largest value, 2^64 - 1.
    EXPECT_EQ(t.subagents["c"].facts["tokens"], 18446744073709551615u);
}

TEST(Subagents, SessionMessages) {
    auto t = new_subagent_tracker();
    route_subagent_update(t, announce(R"({"sessionId":"c","title":"Helper","state":"running"})"));
    route_subagent_update(t, announce(R"({"sessionId":"d","title":"Nested"})", "c"));
    // Messages carry no childSessionId; the sender and recipient inside the update decide which
    // entry they belong to.
    auto message = [](char const* fields) {
        auto u = J(fields);
        u["sessionUpdate"] = "session_message";
        return json::Value::object({{"sessionId", "root"}, {"update", u}});
    };
    auto r = route_subagent_update(t, message(R"({"recipientSessionId":"c","senderSessionId":"root","messageId":"m1","content":"Do it"})"));
    // A message to a child is sent as a full tool_call with title and status, although the entry
    // was announced before.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c","kind":"think","title":"Helper",)"
                            R"("content":[{"type":"content","content":{"type":"text","text":"Do it"}}],"status":"in_progress"}])");
    // The same messageId to the same recipient is shown once, whether or not the sender is named.
    EXPECT_TRUE(route_subagent_update(t, message(R"({"recipientSessionId":"c","messageId":"m1","content":"Do it"})")).updates.empty());
    r = route_subagent_update(t, message(R"({"senderSessionId":"c","messageId":"m1","content":[{"text":"a"},{"text":"  "},"b",5]})"));
    // "m1" is not a repeat here, because c is now the sender. Blank texts and the number are
    // skipped, plain strings are taken, and the pieces are joined by a newline. The result is an
    // update with content only.
    EXPECT_EQ(C(r.updates), R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c","content":[{"type":"content","content":{"type":"text","text":"a\nb"}}]}])");
    r = route_subagent_update(t, message(R"({"recipientSessionId":"d","senderSessionId":"c","content":{"type":"text","text":"x"}})"));
    // Both sides are followed children, and the recipient's entry gets the message: the parent
    // sub:c shows that this is d's.
    EXPECT_EQ(C(r.updates[0]["_meta"]), R"({"claudeCode":{"parentToolUseId":"sub:c"}})");
    EXPECT_EQ(r.updates[0]["sessionUpdate"], "tool_call");
    EXPECT_EQ(route_subagent_update(t, message(R"({"recipientSessionId":"d","content":"x"})")).updates.size(), 1u);  // no id: shown again
    // Neither side is followed, so there is no entry to show the message on.
    EXPECT_TRUE(route_subagent_update(t, message(R"({"recipientSessionId":"a","senderSessionId":"b","content":"x"})")).updates.empty());
    EXPECT_TRUE(route_subagent_update(t, message(R"({"recipientSessionId":"c","content":" "})")).updates.empty());
    EXPECT_TRUE(route_subagent_update(t, message(R"({"recipientSessionId":"c"})")).updates.empty());
}

json::Value item(char const* status, json::Value at) {
    json::Value v = json::Value::object();
    v["status"] = status;
    // A null time leaves the key out instead of writing a null.
    if (!at.is_null()) v["at"] = std::move(at);
    return v;
}

TEST(SubagentOrder, SubagentItemsGoActiveFirstThenNewest) {
    // Pending and in_progress rank alike, so their times decide between them: 5 goes before 1. The
    // completed item comes last although its 9 is the newest.
    std::vector<json::Value> items{item("completed", 9), item("in_progress", 1), item("pending", 5)};
    std::stable_sort(items.begin(), items.end(), by_activity_then_newest);
    EXPECT_EQ(items[0]["status"], "pending");
    EXPECT_EQ(items[1]["status"], "in_progress");
    EXPECT_EQ(items[2]["status"], "completed");

    EXPECT_TRUE(by_activity_then_newest(item("pending", 10), item("completed", 50)));
    EXPECT_TRUE(by_activity_then_newest(item("completed", 50), item("completed", 10)));
    // "Pending" is not taken as active, so only the times count, and 50 is older than 60.
    EXPECT_FALSE(by_activity_then_newest(item("Pending", 50), item("completed", 60)));  // case matters
    // Fractions, values above the signed range and other types count 0; negatives count as written.
    EXPECT_FALSE(by_activity_then_newest(item("completed", 1.5), item("completed", 0)));
    EXPECT_FALSE(by_activity_then_newest(item("completed", 18446744073709551615ull), item("completed", 0)));
    EXPECT_TRUE(by_activity_then_newest(item("completed", 0), item("completed", -4)));
    EXPECT_TRUE(by_activity_then_newest(item("completed", 1), item("completed", "9")));

    std::vector<json::Value> equal{item("completed", 3), item("completed", 3)};
    equal[0]["n"] = 1;
    equal[1]["n"] = 2;
    std::stable_sort(equal.begin(), equal.end(), by_activity_then_newest);
    // Equal items keep their given order, which takes both a comparison that is false for ties and
    // a stable sort.
    EXPECT_EQ(equal[0]["n"], 1);
}
}  // namespace
