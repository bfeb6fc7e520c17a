// ctest-label: messages
#include "helper/agent-host/src/turn/tool_status.h"

#include <deque>

#include <gtest/gtest.h>

#include "helper/agent-host/src/turn/state.h"
#include "test_support/run_async.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

Value message(char const* cid, std::vector<Value> tools) {
    Value m = Value::object();
    m["cid"] = cid;
    m["acp_tools"] = Value::array();
    for (auto& t : tools) m["acp_tools"].push_back(std::move(t));
    return m;
}

Value tool(char const* id, char const* status = "in_progress") { return Value{{"id", id}, {"status", status}}; }

TEST(ToolStatus, FindsTheMessageThatHoldsACall) {
    std::vector<ChatMessage> messages{message("old", {tool("t1"), tool("t2")}), message("mid", {tool("t2")}),
                                      message("cur", {tool("t3")})};
    EXPECT_EQ(message_holding_tool_call(messages, "cur", "t3"), std::nullopt);   // the streamed one holds it
    EXPECT_EQ(message_holding_tool_call(messages, "cur", "t2"), "mid");          // the newest that holds it
    EXPECT_EQ(message_holding_tool_call(messages, "cur", "t1"), "old");
    EXPECT_EQ(message_holding_tool_call(messages, "cur", "t9"), std::nullopt);   // nobody: the streamed one
    messages.push_back(message("cur", {tool("t1")}));                            // a second "cur" is not looked at
    // The streamed message is the first one named "cur", which holds only t3. The search from the
    // newest end then meets the appended message, so its cid comes back where "old" did before.
    EXPECT_EQ(message_holding_tool_call(messages, "cur", "t1"), "cur");
    Value odd = Value::object();
    // None of these entries has a text id: one is a number, one is no object and one lacks the
    // key. Asking for the empty id must not match any of them.
    odd["acp_tools"] = Value::array({Value{{"id", 5}}, "x", Value::object()});
    EXPECT_FALSE(message_has_tool_call(odd, ""));
    EXPECT_FALSE(message_has_tool_call(Value{{"acp_tools", "no"}}, "t1"));
}

TEST(ToolStatus, FinishedUpdatesAndTurnIds) {
    struct Case {
        char const* kind;
        char const* status;
        bool finished;
    };
    // Kind and status must both fit. A failed call is as finished as a completed one, a message
    // chunk never is, and "Completed" with a capital does not match.
    Case const cases[] = {{"tool_call", "completed", true},       {"tool_call_update", "failed", true},
                          {"tool_call_update", "in_progress", false}, {"agent_message_chunk", "completed", false},
                          {"tool_call", "Completed", false}};
    for (auto const& c : cases)
        EXPECT_EQ(tool_call_finished(Value{{"sessionUpdate", c.kind}, {"status", c.status}}), c.finished) << c.kind;
    // The id is the thread's id, a colon and the start time, with nothing escaped or checked: an
    // empty thread id leaves a leading colon and a negative time keeps its sign.
    EXPECT_EQ(turn_id("thread-7", 1700000000123), "thread-7:1700000000123");
    EXPECT_EQ(turn_id("", -5), ":-5");
}

// Members are built in this order and destroyed in reverse, so io exists before the turn takes its
// executor and outlives the turn.
struct TurnFixture {
    asio::io_context io;
    TurnHandle turn = new_turn({.chat = std::make_shared<ChatThread>(), .executor = io.get_executor()});
};

TEST(ToolStatus, StampsTimingOnceAndReportsTheDuration) {
    TurnFixture f;
    Value m = message("c", {tool("t1")});
    // The first update that finds no start time stamps "at" with 1000. The call is still in
    // progress, so there is no duration to report.
    EXPECT_EQ(apply_tool_call_update(*f.turn, m, Value{{"toolCallId", "t1"}}, 1000), std::nullopt);
    EXPECT_EQ(m["acp_tools"][0]["at"], 1000);
    // The status is set on the entry by hand, and the update below carries only the id. So whether
    // the call is finished is read from the message's entry, and 5500 - 1000 gives 4500.
    m["acp_tools"][0]["status"] = "completed";
    auto const done = apply_tool_call_update(*f.turn, m, Value{{"toolCallId", "t1"}}, 5500);
    EXPECT_EQ(done, (std::pair<std::string, std::int64_t>{"t1", 4500}));
    EXPECT_EQ(m["acp_tools"][0].dump(), R"({"id":"t1","status":"completed","at":1000,"end":5500})");
    // Once "end" is there, a repeated update reports nothing and leaves the time alone. Otherwise
    // the duration would be reported twice and would grow to 8000.
    EXPECT_EQ(apply_tool_call_update(*f.turn, m, Value{{"toolCallId", "t1"}}, 9000), std::nullopt);
    EXPECT_EQ(m["acp_tools"][0]["end"], 5500);

    // A start time that is not a whole number cannot be used for the subtraction. The call is
    // still reported as finished, with a duration of 0.
    Value frac = message("c", {Value{{"id", "t2"}, {"status", "failed"}, {"at", 12.5}}});
    EXPECT_EQ(apply_tool_call_update(*f.turn, frac, Value{{"toolCallId", "t2"}}, 7000)->second, 0);
    EXPECT_EQ(apply_tool_call_update(*f.turn, frac, Value{{"toolCallId", ""}}, 7000), std::nullopt);
    EXPECT_EQ(apply_tool_call_update(*f.turn, frac, Value{{"toolCallId", "nope"}}, 7000), std::nullopt);
}

Value claude_call(char const* id, char const* kind, Value extra) {
    Value u = Value{{"sessionUpdate", kind}, {"toolCallId", id}};
    // The extra keys go in at the top level of the update, and a key already there would be
    // replaced.
    for (auto& [k, v] : extra.items()) u[k] = v;
    return u;
}

TEST(ToolStatus, MergesSubagentFactsIntoTheEntry) {
    TurnFixture f;
    // The three entries cover an ordinary call that becomes a subagent, one whose "sub" is already
    // text, and one with the "sub:" id of a child session.
    Value m = message("c", {tool("task-1"), Value{{"id", "odd"}, {"sub", "text"}}, tool("sub:child")});
    auto announce = claude_call("task-1", "tool_call",
                                Value{{"rawInput", Value{{"subagent_type", " explorer "}, {"model", "haiku"}}},
                                      {"_meta", Value{{"claudeCode", Value{{"toolName", "Task"}}}}}});
    // The time 100 passed here becomes the start of task-1, from which the run time is worked out
    // later.
    apply_tool_call_update(*f.turn, m, announce, 100);
    EXPECT_EQ(m["acp_tools"][0]["sub"].dump(), R"({"type":"explorer","model":"haiku"})");

    m["acp_tools"][0]["status"] = "completed";
    auto totals = claude_call("task-1", "tool_call_update",
                              Value{{"_meta", Value{{"claudeCode", Value{{"toolResponse", Value{{"totalTokens", 1500.5},
                                                                                           {"totalToolUseCount", 7},
                                                                                           {"model", "opus"}}}}}}}});
    // The entry is complete by now, so the run time is added to "sub" as well: 2100 - 100 = 2000.
    apply_tool_call_update(*f.turn, m, totals, 2100);
    // "model" keeps its place, the totals are appended, and the run time comes last.
    EXPECT_EQ(m["acp_tools"][0]["sub"].dump(),
              R"({"type":"explorer","model":"opus","tokens":1501,"tools":7,"ms":2000})");

    // "sub" that is not an object stays as it is, but the call still counts as a subagent.
    apply_tool_call_update(*f.turn, m, claude_call("odd", "tool_call_update",
                                                   Value{{"_meta", Value{{"claudeCode", Value{{"toolResponse",
                                                                                               Value{{"totalTokens", 3}}}}}}}}),
                           1);
    EXPECT_EQ(m["acp_tools"][1]["sub"], "text");
    // A child session's entry gets no run time from here.
    m["acp_tools"][2]["status"] = "completed";
    m["acp_tools"][2]["sub"] = Value::object();
    // This first update both stamps the start and finds the call finished, so the duration is 0.
    // The pair is still returned; only the entry's "sub" gets no run time.
    EXPECT_TRUE(apply_tool_call_update(*f.turn, m, Value{{"toolCallId", "sub:child"}}, 50));
    EXPECT_EQ(m["acp_tools"][2]["sub"].dump(), "{}");
    std::lock_guard lock(f.turn->mutex);
    // task-1 was recognised twice but is listed once, and the child session's entry is not listed
    // at all.
    EXPECT_EQ(f.turn->state.subagent_tool_ids, (std::vector<std::string>{"task-1", "odd"}));
}

// Card calls that answer from a script and record what was sent.
class ScriptedJobs final : public TurnJobs {
public:
    // Answers are used up from the front, one for each report. When none are left, a report
    // succeeds.
    std::deque<std::expected<void, CallStatus>> answers;
    std::vector<Value> sent;
    Task<void> card_heartbeat(std::string, std::string) override { co_return; }
    Task<std::expected<Value, CallStatus>> post_kickoff_permission(std::string, Value) override { co_return Value(); }
    Task<void> dismiss_card_question(std::string, std::string) override { co_return; }
    Task<void> teardown_task(std::string) override { co_return; }
    Task<std::expected<void, CallStatus>> report_task_usage(std::string card, Value record) override {
        // The card is written into the stored record, so that a test can check it together with
        // the rest.
        record["card"] = card;
        sent.push_back(std::move(record));
        auto answer = answers.empty() ? std::expected<void, CallStatus>{} : answers.front();
        if (!answers.empty()) answers.pop_front();
        co_return answer;
    }
    Task<std::string> billing_kind(std::string) override { co_return ""; }
};

// Wraps the writer, which returns nothing, so that run_async has a value to hand back. The
// parameters are taken by value because the coroutine may go on after its caller's arguments are
// gone.
Task<bool> write_all(Channel<Value>::Receiver rx, std::string card, TurnJobsHandle jobs, std::weak_ptr<Turn> turn) {
    co_await turn_record_writer(std::move(rx), std::move(card), std::move(jobs), std::move(turn));
    co_return true;
}

TEST(ToolStatus, WriterSendsInOrderAndKeepsTheCurrentProgressRecord) {
    TurnFixture f;
    auto jobs = std::make_shared<ScriptedJobs>();
    // This start time makes "th:1234" the current turn's id. Records with another number after the
    // colon belong to a different run.
    f.turn->state.since = 1234;
    // The answers line up with the four sends below: three times 404, then one 500.
    jobs->answers = {std::unexpected<CallStatus>(404), std::unexpected<CallStatus>(404),
                     std::unexpected<CallStatus>(404), std::unexpected<CallStatus>(500)};
    auto [tx, rx] = Channel<Value>::make();
    tx.send(Value{{"turn", "th:1234"}, {"n", 1}});                       // kept
    tx.send(Value{{"turn", "th:999"}, {"n", 2}});                        // an earlier turn: not kept
    tx.send(Value{{"turn", "th:1234"}, {"tokens", Value::object()}, {"n", 3}});  // a result: never kept
    tx.send(Value{{"turn", "th:1234"}, {"n", 4}});                       // 500: not kept
    // Dropping the sender closes the channel. The writer still handles the four queued records and
    // then ends; with the sender alive it would go on waiting for more.
    tx = {};
    EXPECT_TRUE(test::run_async(f.io, write_all(std::move(rx), "card 1", jobs, f.turn)));
    // Four reports for four records: a refused one is neither tried again on the spot nor a reason
    // to stop.
    ASSERT_EQ(jobs->sent.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(jobs->sent[i]["n"], i + 1);
    EXPECT_EQ(jobs->sent[0]["card"], "card 1");
    {
        std::lock_guard lock(f.turn->mutex);
        ASSERT_TRUE(f.turn->state.deferred_result);
        // Record 1 is still the one kept, as none of the three later failures replaced or cleared
        // it.
        EXPECT_EQ((*f.turn->state.deferred_result)["n"], 1);
        // Once it was sent again, a second 404 keeps nothing.
        f.turn->state.deferred_result.reset();
        // The slot is emptied and the flag set, so in the second run only the flag can keep a
        // fitting record with a 404 from being stored.
        f.turn->state.deferred_delivered = true;
    }
    auto [tx2, rx2] = Channel<Value>::make();
    jobs->answers = {std::unexpected<CallStatus>(404)};
    tx2.send(Value{{"turn", "th:1234"}, {"n", 5}});
    tx2 = {};
    EXPECT_TRUE(test::run_async(f.io, write_all(std::move(rx2), "card 1", jobs, f.turn)));
    std::lock_guard lock(f.turn->mutex);
    EXPECT_FALSE(f.turn->state.deferred_result);
}

}  // namespace
}  // namespace palvenor::agent
