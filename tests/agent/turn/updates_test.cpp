// ctest-label: turns agent
// The road of one session/update notification through a turn: the filter, the turn state, the fresh
// message after an item was put into the thread or a person's message was steered in, the message
// that holds a tool call, the change notice, the card's short result when the reported model
// changes, and the drain marker's wait.
#include "helper/agent-host/src/turn/updates.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/session/ops.h"

#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Card calls that keep the usage records they were given.
struct RecordingJobs final : TurnJobs {
    std::vector<Value> records;
    Task<void> card_heartbeat(std::string, std::string) override { co_return; }
    Task<std::expected<Value, CallStatus>> post_kickoff_permission(std::string, Value) override {
        co_return Value::object();
    }
    Task<void> dismiss_card_question(std::string, std::string) override { co_return; }
    Task<void> teardown_task(std::string) override { co_return; }
    Task<std::expected<void, CallStatus>> report_task_usage(std::string, Value record) override {
        // Success is answered every time, so no record is held back for later and the list shows
        // just what the turn sent.
        records.push_back(std::move(record));
        co_return std::expected<void, CallStatus>{};
    }
    Task<std::string> billing_kind(std::string) override { co_return std::string(); }
};

Value chunk(char const* sid, char const* text) {
    return Value{{"sessionId", sid},
                 {"update", Value{{"sessionUpdate", "agent_message_chunk"}, {"content", Value{{"type", "text"}, {"text", text}}}}}};
}
Value tool_update(char const* kind, char const* id, char const* status) {
    return Value{{"sessionId", "s1"},
                 {"update", Value{{"sessionUpdate", kind}, {"toolCallId", id}, {"title", "Run"}, {"kind", "execute"}, {"status", status}}}};
}

// A session agent that keeps the modes it was asked to switch to.
struct ModeAgent final : test::StubSessionAgent {
    std::vector<std::string> modes_set;
    Task<std::expected<Value, Error>> set_mode(std::string id, std::string mode) override {
        // Session id and mode are joined into one text, so a single comparison checks both, and
        // the length of the list shows how often the agent was asked.
        modes_set.push_back(id + " " + mode);
        co_return Value::object();
    }
};

// Every test starts in the middle of a run: the thread holds one empty agent message, and the turn
// points to it as the one being streamed. The tests then feed in updates and set the turn's marks
// by hand.
struct Streaming : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
    std::shared_ptr<ModeAgent> agent = std::make_shared<ModeAgent>();
    SessionHandle session = std::make_shared<AgentSession>();
    TurnHandle turn;
    std::string first;

    void SetUp() override {
        session->agent = agent;
        session->state.session_id = "s1";
        session->state.agent_id = "agent-1";
        session->state.agent_name = "Ada";
        // The model the session was set to, which differs from the names the agent reports. The
        // card test checks that the two get linked.
        session->state.model = "opus[1m]";
        turn = new_turn({.chat = std::make_shared<ChatThread>(), .session = session, .workspace = jobs,
                         .executor = io.get_executor(), .machine = "box"});
        auto m = new_turn_message(Value{{"kind", "acp"}});
        // The cid has to be read before the message is moved into the thread.
        first = message_cid(m);
        put(std::move(m));
        std::lock_guard lock(turn->mutex);
        // A non-empty current_cid is what marks the run as streaming; with it cleared, updates of
        // this session are refused.
        turn->state.current_cid = first;
        turn->state.message_cids = {first};
        // The start time ends up in the turn id, so the card's record names the turn
        // "thread-9:1000".
        turn->state.since = 1000;
    }
    void put(Value m) {
        test::run_async(io, [](ThreadHandle t, Value item) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->messages.push_back(std::move(item));
            co_return true;
        }(turn->chat, std::move(m)));
    }
    std::vector<Value> messages() { return test::thread_messages(io, turn->chat); }
    // False comes back for an update that was filtered out and also for one that was taken but
    // changed no message, such as usage. A test that must tell these apart looks at the turn
    // state.
    bool apply(Value params) { return test::run_async(io, apply_session_update(turn, std::move(params))); }
    // Whether a watcher of the thread is woken by `step`.
    bool wakes(std::function<void()> const& step) {
        // Empty until the watcher is done, then true or false. The watcher shares ownership, as it
        // runs detached.
        auto woken = std::make_shared<std::optional<bool>>();
        // Thread and result are passed as parameters, which are copied into the coroutine's frame.
        // Captures would stay in the lambda object, and that is gone once this statement ends,
        // while the coroutine still runs.
        asio::co_spawn(io, [](ThreadHandle t, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
            (void)co_await t->changed->wait_until(Clock::now());  // a signal kept from before the step
            // The wait ends with the signal or after 300 ms, so a step that wakes nobody costs
            // that whole time.
            out->emplace(co_await t->changed->wait_until(Clock::now() + 300ms));
        }(turn->chat, woken), asio::detached);
        // An io_context that has stopped runs nothing until it is restarted. The poll then brings
        // the watcher to its second wait, so it is already listening when the step runs.
        io.restart();
        io.poll();
        step();
        // The step runs the same context through apply and may leave it stopped, so it is
        // restarted before the loop waits for the watcher's answer.
        io.restart();
        while (!woken->has_value()) io.run_one_for(50ms);
        return **woken;
    }
};

TEST_F(Streaming, OnlyTheStreamingSessionsUpdatesCount) {
    // A foreign session's update is dropped before the time of the last update is stamped.
    // Otherwise another session's traffic would make this turn look active.
    EXPECT_FALSE(apply(chunk("other", "no")));
    {
        std::lock_guard lock(turn->mutex);
        EXPECT_EQ(turn->state.last_update_ms, 0);
    }
    EXPECT_EQ(messages()[0]["content"], "");
    EXPECT_TRUE(apply(chunk("s1", "hello")));
    EXPECT_EQ(messages()[0]["content"], "hello");
    {
        std::lock_guard lock(turn->mutex);
        EXPECT_GT(turn->state.last_update_ms, 0);
        turn->state.current_cid.clear();  // the run ended
        // Set back to 0 so that a stamp made by the refused update below would show.
        turn->state.last_update_ms = 0;
    }
    EXPECT_FALSE(apply(chunk("s1", " again")));
    EXPECT_EQ(messages()[0]["content"], "hello");
    std::lock_guard lock(turn->mutex);
    EXPECT_EQ(turn->state.last_update_ms, 0);
}

TEST_F(Streaming, AnItemPutInTheThreadStartsAFreshMessageAfterIt) {
    // The plan is the only thing this message gets. That decides its fate when the next one
    // starts.
    ASSERT_TRUE(apply(Value{{"sessionId", "s1"},
                            {"update", Value{{"sessionUpdate", "plan"},
                                             {"entries", Value::array({Value{{"content", "step"}, {"status", "pending"}}})}}}}));
    put(Value{{"cid", "approval-1"}, {"kind", "approval"}});
    {
        std::lock_guard lock(turn->mutex);
        // The mark is only set here. The next chunk acts on it and clears it.
        turn->state.new_message = true;
    }
    ASSERT_TRUE(apply(chunk("s1", "after")));
    auto const list = messages();
    ASSERT_EQ(list.size(), 2u);  // the first held only a plan: it went, its plan moved on
    EXPECT_EQ(list[0]["cid"], "approval-1");
    EXPECT_EQ(list[1]["content"], "after");
    EXPECT_EQ(list[1]["acp_plan"].size(), 1u);
    // The fresh message gets its author details from the turn, here the machine name given to
    // new_turn.
    EXPECT_EQ(list[1]["by"]["machine"], "box");
    std::lock_guard lock(turn->mutex);
    EXPECT_EQ(turn->state.current_cid, message_cid(list[1]));
    // The removed message's cid stays in the list beside the new one, so the list may name
    // messages that the thread no longer holds.
    EXPECT_EQ(turn->state.message_cids.size(), 2u);
    EXPECT_FALSE(turn->state.new_message);
}

TEST_F(Streaming, AfterASteeringTheAgentsNextWordsStartAMessageBelowThePersons) {
    ASSERT_TRUE(apply(tool_update("tool_call", "t1", "in_progress")));
    put(Value{{"cid", "person"}, {"role", "user"}, {"content", "also the docs"}});
    {
        std::lock_guard lock(turn->mutex);
        // Unlike new_message, this mark must outlast updates that belong to an earlier call. Were
        // it used up by one, the agent's next words would land above the person's message.
        turn->state.steered = true;
    }
    // Progress of a call made before goes to its message and leaves the mark.
    ASSERT_TRUE(apply(tool_update("tool_call_update", "t1", "completed")));
    EXPECT_EQ(messages().size(), 2u);
    ASSERT_TRUE(apply(chunk("s1", "docs too")));
    auto const list = messages();
    // The first message stays this time, because it holds a tool call and not just a plan.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["acp_tools"][0]["status"], "completed");
    EXPECT_EQ(list[1]["cid"], "person");
    EXPECT_EQ(list[2]["content"], "docs too");
    std::lock_guard lock(turn->mutex);
    EXPECT_FALSE(turn->state.steered);
    EXPECT_EQ(turn->state.current_cid, message_cid(list[2]));
}

TEST_F(Streaming, ToolProgressReachesTheMessageThatHoldsTheCall) {
    ASSERT_TRUE(apply(tool_update("tool_call", "t1", "in_progress")));
    ASSERT_TRUE(apply(chunk("s1", "text")));
    put(Value{{"cid", "notice"}, {"role", "notice"}});
    {
        std::lock_guard lock(turn->mutex);
        turn->state.new_message = true;
    }
    // This opens a third message, which becomes the current one, while t1 stays in the first.
    ASSERT_TRUE(apply(chunk("s1", "later")));
    // Two things are checked at once: the update counts as a change, and the thread's watcher is
    // woken although the changed message is not the current one.
    EXPECT_TRUE(wakes([&] { EXPECT_TRUE(apply(tool_update("tool_call_update", "t1", "completed"))); }));
    auto const list = messages();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["acp_tools"][0]["status"], "completed");
    // The progress must not leave a second entry for t1 in the message being streamed.
    EXPECT_TRUE(list[2]["acp_tools"].empty());
    EXPECT_TRUE(turn->chat->take_urgent());  // a finished tool is urgent
    std::lock_guard lock(turn->mutex);
    EXPECT_TRUE(turn->state.usage.new_segment);
}

TEST_F(Streaming, UsageAndModesWakeNobody) {
    {
        std::lock_guard lock(session->mutex);
        session->state.brand = "claude";
        // The modes are offered by the session itself, and "default" is the starting point, so a
        // later "plan" can only come from the agent's update.
        session->state.modes = {Value{{"id", "default"}}, Value{{"id", "acceptEdits"}}, Value{{"id", "plan"}}};
        session->state.current_mode = "default";
    }
    EXPECT_FALSE(wakes([&] {
        // The update is taken in spite of the false result: its used count of 500 is found in the
        // turn state below.
        EXPECT_FALSE(apply(Value{{"sessionId", "s1"},
                                 {"update", Value{{"sessionUpdate", "usage_update"}, {"used", 500}, {"size", 1000}}}}));
    }));
    EXPECT_FALSE(wakes([&] {
        EXPECT_FALSE(apply(Value{{"sessionId", "s1"},
                                 {"update", Value{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}}}));
    }));
    EXPECT_EQ(messages().size(), 1u);
    {
        std::lock_guard lock(turn->mutex);
        ASSERT_TRUE(turn->state.usage.context.has_value());
        EXPECT_EQ(turn->state.usage.context->first, 500);
    }
    // The agent went into plan mode by itself: the session knows, and a person's pick of the default
    // mode afterwards asks the agent for it.
    EXPECT_EQ(session_snapshot(*session).current_mode, "plan");
    apply(Value{{"sessionId", "s1"}, {"update", Value{{"sessionUpdate", "current_mode_update"}, {"currentModeId", 7}}}});
    EXPECT_EQ(session_snapshot(*session).current_mode, "plan");  // no text: nothing changes
    apply(Value{{"sessionId", "s1"}, {"childSessionId", "child-1"},
                {"update", Value{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "acceptEdits"}}}});
    EXPECT_EQ(session_snapshot(*session).current_mode, "plan");  // a child's mode is its own
    EXPECT_TRUE(test::run_async(io, session_apply_relay_mode(*session, "default")).has_value());
    // One entry only: the agent's own move to plan was noted without being sent back to it, and
    // the pick of "default" was passed on because the session knew it was in plan.
    EXPECT_EQ(agent->modes_set, std::vector<std::string>{"s1 default"});
    EXPECT_EQ(session_snapshot(*session).current_mode, "default");
}

TEST_F(Streaming, TheToolsServersFailedStartIsKeptOnce) {
    struct Case {
        char const* id;
        char const* status;
        bool named;
    };
    // The name follows the prefix in percent-encoded form, and a closing number is not part of it.
    // %2D is a hyphen, so the first id gives "palvenor-session"; %5F is an underscore and gives a
    // different name. The third has the right name but has not failed, and the last has no name at
    // all.
    Case const cases[] = {{"mcp_startup.palvenor%2Dsession.1", "failed", true},
                          {"mcp_startup.palvenor%5Fsession", "failed", false},
                          {"mcp_startup.palvenor-session.2", "in_progress", false},
                          {"mcp_startup.github.1", "failed", false},
                          {"mcp_startup.", "failed", false}};
    for (auto const& c : cases) {
        auto const name = failed_tools_server_name(Value{{"toolCallId", c.id}, {"status", c.status}});
        EXPECT_EQ(name.has_value(), c.named) << c.id;
    }
    // Another server's failure goes through the same path and must leave the field empty, or the
    // turn would blame the wrong server.
    apply(tool_update("tool_call_update", "mcp_startup.github.1", "failed"));
    {
        std::lock_guard lock(turn->mutex);
        EXPECT_FALSE(turn->state.failed_tools_server.has_value());
    }
    apply(tool_update("tool_call_update", "mcp_startup.palvenor%2Dsession.1", "failed"));
    std::lock_guard lock(turn->mutex);
    // The decoded name is stored, without the number at the end.
    EXPECT_EQ(turn->state.failed_tools_server, "palvenor-session");
}

TEST_F(Streaming, ACardHearsOfANewModelOnce) {
    auto usage = [](char const* model) {
        return Value{{"sessionId", "s1"},
                     {"update", Value{{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 10},
                                      {"_meta", Value{{"_claude/model", model}}}}}};
    };
    apply(usage("claude-opus-4"));  // no card: nothing
    {
        std::lock_guard lock(session->mutex);
        // The card and its kickoff are added to the session while the turn is running, so both
        // have to be read when the update arrives, not when the turn is made.
        session->state.card_id = "card-1";
        session->state.kickoff_push = "kick-1";
    }
    apply(usage("claude-opus-4"));  // a card, but the thread has no record yet
    test::run_async(io, [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        // The thread's id is the first half of the turn id. Until it is set, no record can name
        // its turn.
        locked->session_id = "thread-9";
        co_return true;
    }(turn->chat));
    // The same model has come twice already, yet this call is the first to queue a record. An
    // update that could not reach the card must not count as told, or the card would never hear of
    // this model.
    apply(usage("claude-opus-4"));
    apply(usage("claude-opus-4"));  // the same model again
    apply(usage("claude-sonnet-4"));
    test::run_async(io, []() -> Task<bool> {  // the results writer sends what is queued
        co_await sleep_for(50ms);
        co_return true;
    }());
    // Five updates make two records: one for each model reported once both card and thread id were
    // there, and none for the repeat.
    ASSERT_EQ(jobs->records.size(), 2u);
    // Comparing the whole text fixes the order of the keys too. Agent and kickoff ids come from
    // the session, billing is empty because the stub answers so, and there are no token counts
    // while the run has not ended.
    EXPECT_EQ(json::write_compact(jobs->records[0]),
              R"({"agent_id":"agent-1","kickoff_id":"kick-1","turn":"thread-9:1000","model":"claude-opus-4","billing":"","ended":false})");
    EXPECT_EQ(jobs->records[1]["model"], "claude-sonnet-4");
    std::lock_guard lock(turn->mutex);
    // The session's own model name is the key and the latest reported name the value, so the
    // second model has replaced the first.
    EXPECT_EQ(turn->state.model_alias_key, "opus[1m]");
    EXPECT_EQ(turn->state.model_alias_value, "claude-sonnet-4");
}

TEST_F(Streaming, ASubagentsProgressReachesTheMessageThatHoldsIt) {
    // The outer sessionId is the streaming session, which lets the update through the filter. The
    // child is named inside the update.
    auto announce = [](char const* state) {
        return Value{{"sessionId", "s1"},
                     {"update", Value{{"sessionUpdate", "subagent_update"}, {"sessionId", "child-1"}, {"title", "Helper"},
                                      {"state", state}}}};
    };
    ASSERT_TRUE(apply(announce("running")));
    // A call made by the child: it gets its own entry in the message and is also counted in the
    // "tools" number of the child's entry.
    ASSERT_TRUE(apply(Value{{"sessionId", "s1"}, {"childSessionId", "child-1"},
                            {"update", Value{{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Look"},
                                             {"kind", "read"}, {"status", "in_progress"}}}}));
    put(Value{{"cid", "approval-1"}, {"kind", "approval"}});
    {
        std::lock_guard lock(turn->mutex);
        turn->state.new_message = true;
    }
    ASSERT_TRUE(apply(announce("idle")));
    auto const list = messages();
    // The mark did open a fresh message after the approval, although the update itself was written
    // to the first one. A steering mark, by contrast, is left in place by the progress of an
    // earlier call.
    ASSERT_EQ(list.size(), 3u);
    auto const& tools = list[0]["acp_tools"];
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["id"], "sub:child-1");
    // The child's "idle" state closes its entry as completed.
    EXPECT_EQ(tools[0]["status"], "completed");
    EXPECT_EQ(tools[0]["sub"]["tools"], 1);
    EXPECT_EQ(tools[1]["id"], "c1");
    EXPECT_TRUE(list[2]["acp_tools"].empty());  // the fresh message after the approval holds nothing of it
}

TEST(TurnRecord, ResolvedModelAndChangeNotices) {
    TurnState state;
    // Each pair is a model name and its count. For "opus[1m]" the name containing "opus" wins
    // although 10 is less than 50; nothing fits "gpt", so the largest count decides.
    state.usage.models = {{"claude-opus-4", 10}, {"claude-sonnet", 50}};
    EXPECT_EQ(resolved_model(state, "opus[1m]"), "claude-opus-4");
    EXPECT_EQ(resolved_model(state, "gpt"), "claude-sonnet");
    // The unnamed model has the largest count, 9, but is passed over, which leaves the tie between
    // a and b.
    state.usage.models = {{"a", 5}, {"", 9}, {"b", 5}};
    EXPECT_EQ(resolved_model(state, "gpt"), "b");  // equal counts: the later
    // A name learned for exactly this model goes before the counts, so "b" no longer wins.
    state.model_alias_key = "gpt";
    state.model_alias_value = "gpt-5";
    EXPECT_EQ(resolved_model(state, "gpt"), "gpt-5");
    // A model named by the usage itself goes before even the learned name.
    state.usage.model = "named";
    EXPECT_EQ(resolved_model(state, "gpt"), "named");
    // With nothing reported, the asked name comes back unchanged.
    EXPECT_EQ(resolved_model(TurnState{}, "opus"), "opus");

    asio::io_context io;
    auto turn = new_turn({.chat = std::make_shared<ChatThread>(), .executor = io.get_executor()});
    // No notice has been given yet, so there is nothing to wait for and the time is stamped at
    // once.
    notify_turn_change(*turn, false);
    Clock::time_point first;
    {
        std::lock_guard lock(turn->mutex);
        first = *turn->state.last_change_notice;
    }
    notify_turn_change(*turn, false);  // within 800 ms: no notice
    {
        std::lock_guard lock(turn->mutex);
        EXPECT_EQ(*turn->state.last_change_notice, first);
        // Moving the stamp back by 801 ms takes the place of sleeping through the pause.
        turn->state.last_change_notice = Clock::now() - 801ms;
    }
    notify_turn_change(*turn, false);
    {
        std::lock_guard lock(turn->mutex);
        EXPECT_GT(*turn->state.last_change_notice, first);
    }
    EXPECT_FALSE(turn->chat->take_urgent());
    // The last notice was given a moment ago, yet the urgent one gets through: the 800 ms pause
    // holds back only ordinary notices.
    notify_turn_change(*turn, true);
    EXPECT_TRUE(turn->chat->take_urgent());
}

TEST(DrainMarker, TheWaitCountsFromTheQueuesLastStep) {
    asio::io_context io;
    auto turn = new_turn({.chat = std::make_shared<ChatThread>(), .executor = io.get_executor()});
    auto marker = new_drain_marker(*turn);
    // The step time is kept as raw clock ticks in an atomic, so the queue can move it forward
    // while the waiter reads it.
    auto step = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    {
        std::lock_guard lock(turn->drain_mutex);
        turn->drain_step = step;
    }
    // A busy queue keeps stepping: the wait goes on past its limit and sees the marker.
    asio::steady_timer ticker(io);
    int ticks = 0;
    // The first tick runs at once and five more follow 40 ms apart, so the marker is set after
    // about 200 ms. That is past the 100 ms limit, but no gap between steps comes near it.
    std::function<void()> tick = [&] {
        step->store(Clock::now().time_since_epoch().count());
        if (++ticks == 6) marker->set();
        else {
            ticker.expires_after(40ms);
            // The handler refers to locals of this test. The sixth tick arms no new timer, so none
            // is pending once the marker is set.
            ticker.async_wait([&](std::error_code) { tick(); });
        }
    };
    tick();
    auto const started = Clock::now();
    EXPECT_TRUE(test::run_async(io, wait_drain_marker(turn, marker, 100ms)));
    // Waiting longer than 100 ms shows that the limit was counted anew from each step; 150 leaves
    // room below the expected 200.
    EXPECT_GE(Clock::now() - started, 150ms);
    // A queue that stands still: the wait ends at its limit.
    auto stuck = new_drain_marker(*turn);
    // Nothing moves the step time any more and nobody sets this marker, so the limit runs out and
    // the wait reports false.
    EXPECT_FALSE(test::run_async(io, wait_drain_marker(turn, stuck, 100ms)));
}

}  // namespace
}  // namespace palvenor::agent
