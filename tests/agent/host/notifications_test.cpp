// ctest-label: turns agent host
// The host's agent-notification drain: per-session order, one stalled chat holding no other, drain
// markers, the sessions' current modes, and the end of an adapter.
#include "helper/agent-host/src/host/notifications.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/updates.h"
#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// The top-level session id is what ties the text to a chat: chunk("s1", "x") is meant for the chat
// that was added with id "s1".
Value chunk(std::string const& sid, std::string const& text) {
    return Value{{"sessionId", sid},
                 {"update", Value{{"sessionUpdate", "agent_message_chunk"}, {"content", Value{{"type", "text"}, {"text", text}}}}}};
}
// Takes the mode as a Value, not a string, so that a test can also send a number or null. The
// session id is fixed to "s1"; a test that needs another one overwrites it on the result.
Value mode_update(Value mode) {
    return Value{{"sessionId", "s1"}, {"update", Value{{"sessionUpdate", "current_mode_update"}, {"currentModeId", mode}}}};
}

// Runs the drain as a coroutine on io over a queue the tests write to. Events sent here wait in
// that queue until a helper such as run_until or item runs io, so a test can line up several
// events before any of them is handled. The usual order is add the chats, send, then wait for a
// marker or a counter before reading results.
struct Drained : ::testing::Test {
    asio::io_context io;
    // Without outstanding work io would stop once it ran dry, and a stopped context does nothing
    // more until it is restarted.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    test::TempDir home;
    AgentEventSender tx;
    std::shared_ptr<AgentState> state;
    // The drain gets a plain pointer to this list, so chats added after SetUp has started it are
    // found too.
    HeldChatList chats;
    // Shared with the drain. The handled count goes up for session updates, not for Flush or
    // Closed, which the tests rely on when they wait for exact numbers.
    std::shared_ptr<DrainStats> stats = std::make_shared<DrainStats>();
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);

    void SetUp() override {
        // The sender ends up in two places, tx and the state. Both have to go before the queue can
        // close.
        auto [sender, receiver] = AgentEvents::make();
        tx = sender;
        state = std::make_shared<AgentState>(home.path(), sender, AdapterLimits{});
        DrainParts parts{.events = std::move(receiver), .agent_state = state, .chats = &chats,
                         .agent = std::make_shared<test::StubSessionAgent>()};
        // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in
        // the coroutine's frame, while captures would die with the temporary lambda as soon as
        // this statement ends.
        asio::co_spawn(io, [](DrainParts p, std::shared_ptr<DrainStats> s, std::shared_ptr<bool> done) -> Task<void> {
            co_await forward_session_updates(std::move(p), std::move(s));
            *done = true;
        }(std::move(parts), stats, ended), asio::detached);
    }
    // A held chat streaming into one message, with one open question.
    HeldChatHandle add(std::string session_id) {
        // Leaves two messages in the thread: the ask at index 0 and the streamed message at index
        // 1. The item and content helpers and the tests count on these positions. An empty session
        // id gives a chat that has no agent session yet.
        auto chat = std::make_shared<HeldChat>();
        chat->thread = std::make_shared<ChatThread>();
        chat->session = std::make_shared<AgentSession>();
        chat->session->agent = std::make_shared<test::StubSessionAgent>();
        chat->session->state.session_id = session_id;
        chat->turn = new_turn({.chat = chat->thread, .session = chat->session, .executor = io.get_executor()});
        auto m = new_turn_message(Value::object());
        // Read before the message is moved into the coroutine below; afterwards m has no content
        // to read it from.
        auto const cid = message_cid(m);
        test::run_async(io, [](ThreadHandle t, Value item) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            // An empty "decided" means the ask is still open; the drain changes it to "expired"
            // when the session's adapter ends.
            locked->messages.push_back(
                Value{{"kind", "ask"}, {"acp", true}, {"state", Value{{"request_id", "r"}}}, {"decided", ""}, {"cid", "q"}});
            locked->messages.push_back(std::move(item));
            co_return true;
        }(chat->thread, std::move(m)));
        {
            std::lock_guard lock(chat->turn->mutex);
            // Names the message at index 1 as the current one, so chunks for this session are
            // added to its content.
            chat->turn->state.current_cid = cid;
        }
        // Listed last, when thread, session and turn are complete, since the drain can find the
        // chat from here on.
        chats.chats.push_back(chat);
        return chat;
    }
    // Returns a copy taken under the thread lock. It runs io, so the drain may move on during the
    // call, and on a stalled chat it can't finish until the stall is released.
    Value item(HeldChatHandle const& chat, std::size_t at) {
        return test::run_async(io, [](ThreadHandle t, std::size_t i) -> Task<Value> {
            auto locked = co_await lock_thread(t);
            co_return locked->messages.at(i);
        }(chat->thread, at));
    }
    std::string content(HeldChatHandle const& chat) { return item(chat, 1).value("content", ""); }
    // A failed ASSERT here returns from this helper only; the calling test goes on with the
    // failure recorded.
    void send(Value params) { ASSERT_TRUE(tx.send(SessionUpdate{std::move(params)})); }
    // The marker goes through the same queue as the updates, so it stands behind everything sent
    // earlier. It uses EXPECT because ASSERT can't be used in a function that returns a value.
    std::shared_ptr<Latch> marker_of(HeldChatHandle const& chat) {
        auto marker = new_drain_marker(*chat->turn);
        EXPECT_TRUE(tx.send(Flush{marker}));
        return marker;
    }
    // Holds the chat's thread lock until the returned latch is set.
    std::shared_ptr<Latch> stall(HeldChatHandle const& chat) { return test::stall_thread(io, chat->thread); }
};

TEST_F(Drained, AMarkerComesAfterEveryUpdateOfItsChatBeforeIt) {
    auto a = add("s1");
    std::string expected;
    // The numbers make both loss and reordering visible: the content has to read "0,1,2," and so
    // on up to "199,".
    for (int i = 0; i < 200; ++i) {
        send(chunk("s1", std::to_string(i) + ","));
        expected += std::to_string(i) + ",";
    }
    auto marker = marker_of(a);
    ASSERT_TRUE(test::run_until(io, [&] { return marker->is_set(); }));
    EXPECT_EQ(content(a), expected);
    // Waiting on a marker that is already set reports success as well.
    EXPECT_TRUE(test::run_async(io, wait_drain_marker(a->turn, marker, 1s)));
}

TEST_F(Drained, OneStalledChatHoldsNoOther) {
    auto a = add("s1");
    auto b = add("s2");
    // Taken before anything is sent, so the first update for s1 already meets a held lock.
    auto release = stall(a);
    send(chunk("s1", "for a"));
    send(chunk("s2", "for b"));
    auto b_marker = marker_of(b);
    auto any = std::make_shared<Latch>();
    ASSERT_TRUE(tx.send(Flush{any}));  // claimed by no turn: it waits for every queue
    ASSERT_TRUE(test::run_until(io, [&] { return b_marker->is_set(); }));
    EXPECT_EQ(content(b), "for b");
    // The update for s1 is still waiting, so the marker for every queue can't be set yet. Reading
    // the content of a at this point would wait on the same lock, which is why that check comes
    // after the release.
    EXPECT_FALSE(any->is_set());
    release->set();
    ASSERT_TRUE(test::run_until(io, [&] { return any->is_set(); }));
    EXPECT_EQ(content(a), "for a");
}

TEST_F(Drained, ModesOfTheSessionsThemselvesAreKept) {
    auto a = add("s1");
    {
        AdapterSession entry;
        entry.session_id = "s1";
        entry.modes = Value{{"currentModeId", "ask"}, {"availableModes", Value::array()}};
        state->adapter_table.sessions["s1"] = entry;
        entry.session_id = "s3";
        // Modes that are a string instead of an object: an update for s3 has to leave them as they
        // are.
        entry.modes = "odd";
        state->adapter_table.sessions["s3"] = entry;
    }
    struct Case {
        Value params;
        char const* mode;  // s1's current mode afterwards
    };
    auto child = mode_update("child-mode");
    child["childSessionId"] = nullptr;  // present, whatever its value
    auto other = mode_update("x");
    other["sessionId"] = "s3";
    auto unknown = mode_update("y");
    unknown["sessionId"] = "s9";
    // The cases share one state and run in order. After "plan" is set, five updates that must not
    // count leave it there, and the final "code" shows that a valid change still gets through
    // after them.
    Case const cases[] = {{mode_update("plan"), "plan"}, {child, "plan"},          {mode_update(5), "plan"},
                          {mode_update(nullptr), "plan"}, {other, "plan"},          {unknown, "plan"},
                          {mode_update("code"), "code"}};
    for (auto const& c : cases) {
        // Taken before the send, so the wait ends on this very update: with 2 handled so far it
        // waits for 3. Ignored mode changes are counted too.
        auto const before = stats->handled.load();
        send(c.params);
        ASSERT_TRUE(test::run_until(io, [&] { return stats->handled.load() > before; }));  // still handed on
        EXPECT_EQ(state->adapter_table.sessions["s1"].modes["currentModeId"], c.mode) << json::write_compact(c.params);
    }
    EXPECT_EQ(state->adapter_table.sessions["s3"].modes, "odd");
    // Mode updates add no text to the streamed message.
    EXPECT_EQ(item(a, 1)["content"], "");
}

TEST_F(Drained, AnAdaptersEndRemovesItAndExpiresTheAsksOfItsSessions) {
    auto a = add("s1");
    auto b = add("s2");
    auto c = add("");
    auto adapter = std::make_shared<ResidentAdapter>();
    // Closed carries a connection's generation. The adapter and s1 have 7 and s2 has 8, so
    // Closed{7} must reach s1 and pass s2 by.
    adapter->generation = 7;
    state->adapter_table.adapters[AgentSpec{"claude", "", ""}] = adapter;
    AdapterSession s1;
    s1.session_id = "s1";
    s1.adapter_generation = 7;
    state->adapter_table.sessions["s1"] = s1;
    AdapterSession s2;
    s2.session_id = "s2";
    s2.adapter_generation = 8;
    state->adapter_table.sessions["s2"] = s2;
    auto decided = [&](HeldChatHandle const& chat) { return item(chat, 0)["decided"].get<std::string>(); };

    ASSERT_TRUE(tx.send(Closed{9, "agent stream closed"}));  // no adapter of that connection: nothing
    // Queued behind the Closed event, so once it is set that event has been dealt with and
    // "nothing changed" is a real result.
    auto m1 = marker_of(a);
    ASSERT_TRUE(test::run_until(io, [&] { return m1->is_set(); }));
    EXPECT_EQ(state->adapter_table.adapters.size(), 1u);
    EXPECT_EQ(decided(a), "");

    ASSERT_TRUE(tx.send(Closed{7, "agent stream closed"}));
    auto m2 = marker_of(a);
    // Belongs to no turn, so it also covers the queues of b and c, which the marker of a says
    // nothing about.
    auto m3 = std::make_shared<Latch>();
    ASSERT_TRUE(tx.send(Flush{m3}));
    ASSERT_TRUE(test::run_until(io, [&] { return m2->is_set() && m3->is_set(); }));
    EXPECT_TRUE(state->adapter_table.adapters.empty());
    EXPECT_EQ(state->adapter_table.sessions.size(), 2u);  // the sessions stay
    EXPECT_EQ(decided(a), "expired");
    EXPECT_EQ(decided(b), "");
    EXPECT_EQ(decided(c), "expired");  // a chat without an agent session is chosen too
}

TEST_F(Drained, TheDrainEndsWhenTheQueueCloses) {
    add("s1");
    send(chunk("s1", "last"));
    // Replacing both senders with empty ones closes the queue. The chunk sent before that is still
    // handled, hence the count of 1 below.
    tx = AgentEventSender();
    state->events = AgentEventSender();
    ASSERT_TRUE(test::run_until(io, [&] { return *ended; }));
    EXPECT_EQ(stats->handled.load(), 1u);
}

// The drain over a host's parts (the agent layer's routing among them), run as a host task.
struct HostDrain : Drained {
    HostHandlePtr host;
    // The base's drain keeps running on tx. Events meant for the host's drain have to be sent
    // here, or they go to the other drain and its own chat list.
    AgentEventSender host_tx;
    HostTask task;
    std::shared_ptr<DrainStats> host_stats = std::make_shared<DrainStats>();

    void start() {
        auto [sender, receiver] = AgentEvents::make();
        host_tx = sender;
        host = host_new(nullptr, nullptr, std::make_shared<test::StubSessionAgent>(), nullptr, nullptr, nullptr, sender,
                        io.get_executor());
        // Both drains work on the same state, so a test can fill and check its adapter table
        // directly.
        task = HostTask::spawn(io.get_executor(),
                               forward_session_updates(host_drain_parts(host, state, std::move(receiver)), host_stats));
    }
    HeldChatHandle add_held(std::string session_id) {
        auto chat = add(std::move(session_id));
        // Moves the chat from the fixture's list to the host's, so only the host's drain finds it.
        chats.chats.pop_back();
        host->held.chats.push_back(chat);
        return chat;
    }
    void TearDown() override {
        task.abort();
        // The abort takes effect while io runs, so this waits until the task is really over before
        // the host's chats are let go.
        test::run_until(io, [&] { return task.finished(); });
        if (host) host->held.chats.clear();
    }
};

TEST_F(HostDrain, AChildsModeLeavesItsParentsAndAReplacedConnectionRemovesNothing) {
    start();
    auto a = add_held("s1");
    {
        AdapterSession entry;
        entry.session_id = "s1";
        // The session still carries generation 7 while its adapter is already at 8. Closed{7} thus
        // matches the session but no adapter, and must change neither.
        entry.adapter_generation = 7;
        entry.modes = Value{{"currentModeId", "ask"}, {"availableModes", Value::array()}};
        state->adapter_table.sessions["s1"] = entry;
        auto adapter = std::make_shared<ResidentAdapter>();
        adapter->generation = 8;  // the adapter's newer connection
        state->adapter_table.adapters[AgentSpec{"claude", "", ""}] = adapter;
    }
    // The parent starts a subagent; the routing takes the child's updates to the parent.
    ASSERT_TRUE(host_tx.send(SessionUpdate{Value{
        {"sessionId", "s1"},
        {"update", Value{{"sessionUpdate", "subagent_update"}, {"sessionId", "c1"}, {"state", "running"}, {"title", "Helper"}}}}}));
    auto child = mode_update("child-mode");
    // No childSessionId this time: only the earlier subagent_update links c1 to s1.
    child["sessionId"] = "c1";
    ASSERT_TRUE(host_tx.send(SessionUpdate{child}));
    ASSERT_TRUE(host_tx.send(Closed{7, "agent stream closed"}));  // the old connection
    auto marker = new_drain_marker(*a->turn);
    ASSERT_TRUE(host_tx.send(Flush{marker}));
    ASSERT_TRUE(test::run_until(io, [&] { return marker->is_set(); }));
    EXPECT_EQ(host_stats->handled.load(), 2u);  // both updates were handed on
    EXPECT_EQ(state->adapter_table.sessions["s1"].modes["currentModeId"], "ask");
    EXPECT_EQ(state->adapter_table.adapters.size(), 1u);
    EXPECT_EQ(item(a, 0)["decided"], "");  // its asks stay open
    ASSERT_TRUE(host_tx.send(SessionUpdate{mode_update("plan")}));
    // The parent's own mode update is the third one handled, and this one does change the mode.
    ASSERT_TRUE(test::run_until(io, [&] { return host_stats->handled.load() == 3u; }));
    EXPECT_EQ(state->adapter_table.sessions["s1"].modes["currentModeId"], "plan");
}

TEST_F(HostDrain, AnAbortStopsTheSessionQueuesAndSetsTheirMarkers) {
    start();
    auto a = add_held("s1");
    auto b = add_held("s2");
    auto release = stall(a);
    ASSERT_TRUE(host_tx.send(SessionUpdate{chunk("s1", "first")}));
    ASSERT_TRUE(host_tx.send(SessionUpdate{chunk("s1", "second")}));
    auto a_marker = new_drain_marker(*a->turn);
    ASSERT_TRUE(host_tx.send(Flush{a_marker}));
    ASSERT_TRUE(host_tx.send(SessionUpdate{chunk("s2", "for b")}));
    // The chunk for s2 was sent last, so once it has arrived the events for s1 before it have left
    // the main queue and wait behind the stalled thread.
    ASSERT_TRUE(test::run_until(io, [&] { return content(b) == "for b"; }));
    EXPECT_FALSE(a_marker->is_set());
    task.abort();
    // The marker is set although its queue never got to it, so a turn waiting on it isn't left
    // hanging.
    ASSERT_TRUE(test::run_until(io, [&] { return task.finished() && a_marker->is_set(); }));
    release->set();
    // The lock is released only after the abort, to show that the waiting update doesn't write
    // once it could.
    ASSERT_TRUE(test::run_until(io, [&] { return host_stats->queues.load() == 0; }));
    EXPECT_EQ(content(a), "");  // the waiting update stopped, the queued one was dropped
    // Only the chunk for s2 counts; neither of the two for s1 was handled.
    EXPECT_EQ(host_stats->handled.load(), 1u);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
