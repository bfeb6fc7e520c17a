// ctest-label: host agent
// The host's dispatch of record changes: what each collection and action does to the held chats, the
// tasks it starts, and its queues, one per chat, so that a chat whose thread is locked holds no other
// while each chat's events keep their order.
#include "helper/agent-host/src/host/dispatch.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "helper/agent-host/src/host/lookups.h"
#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Keeps a line for every call the dispatch makes of the agent; a close also notes what the host held
// at that moment.
struct RecordingAgent : test::StubSessionAgent {
    // One list shared by every kind of call, so a test that compares it whole also checks the
    // order in which the calls came.
    std::vector<std::string> calls;
    // While set, this forms an ownership cycle, because the host keeps the agent too; the
    // fixture's teardown breaks it. Null makes a close skip its "held" line.
    HostHandlePtr host;
    // The thread whose message count a close reports. It stays null except in the test of a
    // deleted chat, so other closes would add no "messages" line.
    ThreadHandle watched;

    // Reports success and leaves the session's state as it is, so whatever a later event finds
    // changed was changed by the dispatch and not by the agent.
    Task<std::expected<void, Error>> cancel(std::string sid) override {
        calls.push_back("cancel " + sid);
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<void, Error>> answer_permission(std::string sid, std::string request_id,
                                                       std::optional<std::string> option) override {
        // An answer without an option is written as "cancelled", which keeps it apart from every
        // option id the tests use.
        calls.push_back("permission " + sid + " " + request_id + " " + option.value_or("cancelled"));
        co_return std::expected<void, Error>{};
    }
    // Takes its readings inside the call, since the order of a deletion can't be told from the end
    // state. It locks the watched thread itself, so a caller that closed the session while holding
    // that lock would hang here until the test's time limit.
    Task<void> close_session(std::string sid) override {
        calls.push_back("close " + sid);
        if (host) {
            auto const held = co_await held_chats(host->held);
            calls.push_back("held " + std::to_string(held.size()));
        }
        if (watched) {
            auto locked = co_await lock_thread(watched);
            calls.push_back("messages " + std::to_string(locked->messages.size()));
        }
    }
};

// Runs the dispatch against a real host whose agent, hooks and clock are replaced by recorders. No
// work of `io` goes on between the steps of a test: it advances while `run`, `handle` or a wait
// drives it, so a test can read the lists directly once such a call returns.
struct Dispatch : ::testing::Test {
    asio::io_context io;
    // Keeps the context from running out of work and stopping between two calls that drive it.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    HostHandlePtr host;
    std::vector<std::string> started;  // the tasks the hooks were asked to start
    std::vector<std::string> handed;   // the messages handed to the relay, "session cid"
    // A fixed clock in milliseconds, so that a record's age can be set to the exact millisecond on
    // either side of a limit.
    std::int64_t now = 1'715'000'000'000;
    DispatchHooks hooks;

    void SetUp() override {
        // The device and user given here are this host's own: the records below start something
        // when they name "device-1" and "user-1", and nothing when they name another.
        auto relay = relay_new("device-1", "box", "user-1", "en", nullptr, status_hub_new(nullptr));
        host = host_new(relay, nullptr, agent, nullptr, nullptr, nullptr, {}, io.get_executor());
        agent->host = host;
        // The hooks capture the fixture, so no task that still holds a copy of them may run after
        // the test has ended.
        hooks.kickoff_push = [this](HostHandlePtr, Value r) { started.push_back("push " + r.value("id", "")); };
        hooks.task_changes = [this](HostHandlePtr, Value r) { started.push_back("changes " + r.value("id", "")); };
        hooks.reconnect_catch_up = [this](HostHandlePtr) { started.push_back("catch-up"); };
        hooks.open_relayed = [this](HostHandlePtr, Value r) { started.push_back("open " + r.value("id", "")); };
        // The id is noted when the hook is called, before the task it returns is awaited.
        hooks.relay_settings = [this](HeldChatHandle, Value r) {
            started.push_back("settings " + r.value("id", ""));
            return pass_through_executor();
        };
        // The session named is the agent's ("acp-a"), not the chat's record ("s-a"), so an entry
        // also shows which held chat the message was matched to.
        hooks.hand_over = [this](HeldChat const& chat, ChatMessage m) {
            handed.push_back(session_snapshot(*chat.session).session_id + " " + m.value("cid", ""));
        };
        hooks.now_ms = [this] { return now; };
    }
    // The fixture's own handle keeps the host alive through these steps, so its list can still be
    // cleared after the agent has let go of it.
    void TearDown() override {
        agent->host.reset();  // the host holds the agent: let both go
        agent->watched.reset();
        host->held.chats.clear();
    }

    // A held chat of `key` whose thread is the session record `record_id` and whose session is bound
    // to the agent session `acp` for the card and agent given, busy with a prompt.
    HeldChatHandle add(ChatKey key, std::string record_id, std::string acp, std::string card = {},
                       std::string agent_id = {}) {
        auto thread = chat_thread_new(nullptr, "device-1", {}, nullptr);
        auto session = std::make_shared<AgentSession>();
        session->agent = agent;
        session->state.session_id = acp;
        session->state.card_id = card;
        session->state.agent_id = agent_id;
        session->state.busy = true;
        // The turn shares the test's context, so its work too advances while the test drives it,
        // with no second thread to race against.
        auto turn = new_turn({.chat = thread, .session = session, .executor = io.get_executor()});
        auto chat = held_chat_new({std::move(key), host->relay, thread, session, turn});
        // The record's id is set on the thread under its lock, and the chat joins the held list
        // after that, so no event can find it half set up.
        run([](ThreadHandle t, std::string id) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->session_id = id;
            locked->ready = true;
            co_return true;
        }(thread, std::move(record_id)));
        host->held.chats.push_back(chat);
        return chat;
    }
    template <class T>
    T run(Task<T> task) {
        return test::run_async(io, std::move(task), 20s);
    }
    // Handles one event to its end, past the queues and the drain, so its effects can be checked
    // on the next line. The hooks are copied at each call, which lets a test replace one between
    // events.
    void handle(std::string collection, std::string action, Value record) {
        run([](HostHandlePtr h, DispatchHooks k, std::string c, std::string a, Value r) -> Task<bool> {
            co_await handle_record_event(std::move(h), std::move(k), std::move(c), std::move(a), std::move(r));
            co_return true;
        }(host, hooks, std::move(collection), std::move(action), std::move(record)));
    }
    std::vector<Value> messages(HeldChatHandle const& chat) { return test::thread_messages(io, chat->thread); }
    // Appends the message as given, without the dispatch: a test that looks it up later must
    // supply its "cid" itself.
    void put(HeldChatHandle const& chat, Value message) {
        run([](ThreadHandle t, Value m) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->messages.push_back(std::move(m));
            co_return true;
        }(chat->thread, std::move(message)));
    }
    // Holds the chat's thread lock until the returned latch is set.
    std::shared_ptr<Latch> stall(HeldChatHandle const& chat) { return test::stall_thread(io, chat->thread); }
    // A message as a person's browser stores it: its device is not this host's, and it has no
    // "cid". In the thread it appears under "r_" and its id, so "m5" becomes "r_m5".
    static Value user_message(std::string id, std::string session, int seq) {
        return Value{{"id", id}, {"session", session}, {"device", "browser"}, {"role", "user"},
                     {"content", "hi " + id}, {"seq", seq}};
    }
};

// Each of the other four chats differs from the first in one respect: the agent, the card, no
// agent at all, or a key that is not a card's. A match on too few fields would show up as an extra
// cancel.
TEST_F(Dispatch, ACancelledRunStopsOnlyItsOwnTurn) {
    add(CardChat{"card-1", "b"}, "s-a", "acp-a", "card-1", "agent-1");
    add(CardChat{"card-1", "b"}, "s-b", "acp-b", "card-1", "agent-2");
    add(CardChat{"card-2", "b"}, "s-c", "acp-c", "card-2", "agent-1");
    add(CardChat{"card-1", "b"}, "s-d", "acp-d", "card-1", "");
    add(PlainChat{"s-e"}, "s-e", "acp-e", "card-1", "agent-1");  // not a card's chat
    struct Case {
        char const* collection;
        char const* action;
        Value record;
        std::vector<std::string> calls;
    };
    Value const run_of{{"card", "card-1"}, {"agent", "agent-1"}, {"status", "cancelled"}};
    // Changes a copy, so each row differs from the matching record in a single field.
    auto with = [&](char const* key, Value v) {
        auto r = run_of;
        r[key] = std::move(v);
        return r;
    };
    // The chats are set up once for all rows, so order counts: the rows before the match must
    // leave the turn running, and the last repeats the match to show that a second event sends no
    // second cancel. Names are compared with their case, and an agent that is a number matches
    // nothing.
    Case const cases[] = {
        {"agent_runs", "create", run_of, {}},
        {"agent_runs", "Update", run_of, {}},
        {"Agent_runs", "update", run_of, {}},
        {"agent_runs", "update", with("status", "running"), {}},
        {"agent_runs", "update", with("card", ""), {}},
        {"agent_runs", "update", with("agent", "agent-9"), {}},
        {"agent_runs", "update", with("agent", 1), {}},
        {"agent_runs", "update", run_of, {"cancel acp-a"}},
        {"agent_runs", "update", run_of, {}},  // its stop is under way already
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(json::write_compact(c.record) + " " + c.action);
        agent->calls.clear();
        handle(c.collection, c.action, c.record);
        EXPECT_EQ(agent->calls, c.calls);
    }
}

// An answer is a label, and its position picks the option: 0 allows once, 1 allows for good, and 2
// or an unknown label rejects. "Always" stands at position 1 of the kept labels and gives
// "o-always"; in a record listing "Go", 7, "Always" it stands at 2 and gives "o-reject".
TEST_F(Dispatch, AnAnsweredCardQuestionAnswersTheAgentsRequest) {
    auto chat = add(CardChat{"card-1", "b"}, "s-a", "acp-a", "card-1", "agent-1");
    auto other = add(CardChat{"card-2", "b"}, "s-b", "acp-b", "card-2", "agent-1");
    struct Case {
        Value record;
        char const* option;  // the option the agent is given; nullptr: none
    };
    Value const answered{{"id", "q-1"}, {"card", "card-1"}, {"status", "answered"}, {"answer_choice", "Always"},
                         {"options", Value::array()}};
    auto with = [&](char const* key, Value v) {
        auto r = answered;
        r[key] = std::move(v);
        return r;
    };
    // An empty "options" list falls back on the labels kept with the approval. The 7 in one row is
    // no label but still takes up its place: skipping it would move "Always" to position 1 and
    // allow what must be rejected.
    Case const cases[] = {
        {answered, "o-always"},                                          // the kept labels, position 1
        {with("answer_choice", "Allow"), "o-once"},
        {with("answer_choice", "Deny"), "o-reject"},
        {with("answer_choice", "maybe"), "o-reject"},                    // no such label: reject
        {with("options", Value::array({"Go", 7, "Always"})), "o-reject"},  // position 2 of the record's labels
        {with("options", Value::array({"x", "Always"})), "o-always"},
        {with("status", "pending"), nullptr},
        {with("id", "q-2"), nullptr},
        {with("card", "card-2"), nullptr},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(json::write_compact(c.record));
        // Fresh ids for each row, because the thread keeps the messages of earlier rows: an answer
        // to an old request would show the wrong number.
        auto const cid = "c" + std::to_string(++n);
        auto const request = "req-" + std::to_string(n);
        put(chat, Value{{"kind", "approval"}, {"acp", true}, {"state", Value{{"request_id", request}}},
                        {"acp_options", Value{{"allow_once", "o-once"}, {"allow_always", "o-always"}, {"reject_once", "o-reject"}}},
                        {"cid", cid}});
        {
            // The lock ends with this block, before the event below needs the same list of
            // approvals.
            std::lock_guard lock(chat->turn->mutex);
            // A row that expects no answer leaves its approval pending, and that one would still
            // match "q-1" in the next row.
            chat->turn->state.timed_approvals.clear();
            TimedApproval pending;
            pending.cid = cid;
            pending.request_id = request;
            // The approval is found by this id, which is the question record's own, so the row
            // with "q-2" finds none.
            pending.question_id = "q-1";
            pending.choices = {"Allow", "Always", "Deny"};
            chat->turn->state.timed_approvals.push_back(pending);
        }
        agent->calls.clear();
        handle("card_questions", "update", c.record);
        if (c.option) {
            EXPECT_EQ(agent->calls, std::vector<std::string>{"permission acp-a " + request + " " + c.option});
            // Both ways of allowing are stored as "apply"; the difference between once and for
            // good goes to the agent alone.
            EXPECT_EQ(messages(chat).back()["decided"], c.option == std::string("o-reject") ? "skip" : "apply");
        } else {
            EXPECT_TRUE(agent->calls.empty());
        }
    }
    // This chat belongs to "card-2" but has no approval waiting, so the row naming that card must
    // leave it untouched.
    EXPECT_TRUE(messages(other).empty());
}

TEST_F(Dispatch, ADeletedChatLeavesTheListFirstAndItsMessagesLast) {
    auto chat = add(PlainChat{"s-a"}, "s-a", "acp-a");
    auto other = add(PlainChat{"s-b"}, "s-b", "acp-b");
    // Set before the deletion, so that the close can count the messages at its own moment.
    agent->watched = chat->thread;
    put(chat, Value{{"role", "user"}, {"content", "hello"}, {"cid", "m1"}});
    handle("ai_chat_sessions", "delete", Value{{"id", "s-a"}});
    // The turn was stopped, then the session closed while the chat was out of the list and its
    // messages were still there.
    EXPECT_EQ(agent->calls, (std::vector<std::string>{"cancel acp-a", "close acp-a", "held 1", "messages 1"}));
    EXPECT_TRUE(messages(chat).empty());
    auto const state = run([](ThreadHandle t) -> Task<std::pair<std::string, bool>> {
        auto locked = co_await lock_thread(t);
        co_return std::pair(locked->session_id, locked->ready);
    }(chat->thread));
    // The thread outlives the deletion through handles such as `chat`, so it must give up its
    // record id, or it would still pass for the chat "s-a".
    EXPECT_EQ(state, (std::pair<std::string, bool>("", false)));
    ASSERT_EQ(host->held.chats.size(), 1u);
    EXPECT_EQ(host->held.chats[0], other);
    // Its later messages find no held chat: a new one is a kickoff push.
    handle("ai_chat_messages", "create", user_message("m2", "s-a", 2));
    EXPECT_EQ(started, std::vector<std::string>{"push m2"});
    EXPECT_TRUE(handed.empty());
}

// A chat not held here is opened when its record names this device and a relay control less than
// 30 seconds old: 29'999 ms opens it, 30'000 ms does not. A held chat takes the record whatever
// else applies.
TEST_F(Dispatch, SessionRecordsAreStoredOrOpenedOnlyWhileARelayControlIsRecent) {
    auto chat = add(PlainChat{"s-a"}, "s-a", "acp-a");
    auto const at = [&](std::int64_t ago) { return iso_timestamp_ms(now - ago); };
    auto relayed = [&](char const* id, std::int64_t ago, char const* device) {
        return Value{{"id", id}, {"backend", Value{{"kind", "acp"}, {"device", device}}},
                     {"relay_control", Value{{"at", at(ago)}}}};
    };
    struct Case {
        char const* action;
        Value record;
        std::vector<std::string> started;
    };
    Case const cases[] = {
        {"update", relayed("s-a", 0, "device-1"), {"settings s-a"}},  // held: stored, its settings applied
        {"create", relayed("s-x", 29'999, "device-1"), {"open s-x"}},
        {"update", relayed("s-x", 30'000, "device-1"), {}},
        {"update", relayed("s-x", 0, "device-2"), {}},
        {"delete", relayed("s-x", 0, "device-1"), {}},
        {"update", Value{{"id", "s-x"}, {"backend", Value{{"kind", "acp"}, {"device", "device-1"}}}}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(json::write_compact(c.record) + " " + c.action);
        started.clear();
        handle("ai_chat_sessions", c.action, c.record);
        EXPECT_EQ(started, c.started);
    }
    // The first row alone names the held chat, so what is read here is that row's record, and the
    // later rows must not have replaced it.
    auto const stored = run([](ThreadHandle t) -> Task<std::optional<Value>> {
        auto locked = co_await lock_thread(t);
        co_return locked->session_record;
    }(chat->thread));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["backend"]["device"], "device-1");
}

// For chats nobody holds, creating a record is what starts a task; updates and deletions start
// none. A message with an empty session still counts as a kickoff, while a change request must
// name both this device and this user.
TEST_F(Dispatch, MessagesWithoutAHeldChatAndChangeRequests) {
    add(PlainChat{"s-a"}, "s-a", "acp-a");
    struct Case {
        char const* collection;
        char const* action;
        Value record;
        std::vector<std::string> started;
    };
    Value const request{{"id", "cr-1"}, {"device", "device-1"}, {"user", "user-1"}};
    auto with = [](Value r, char const* key, Value v) {
        r[key] = std::move(v);
        return r;
    };
    Case const cases[] = {
        {"ai_chat_messages", "create", user_message("m1", "s-z", 1), {"push m1"}},
        {"ai_chat_messages", "create", with(user_message("m2", "", 1), "session", ""), {"push m2"}},
        {"ai_chat_messages", "update", user_message("m3", "s-z", 1), {}},
        {"ai_chat_messages", "delete", user_message("m4", "s-z", 1), {}},
        {"agent_change_requests", "create", request, {"changes cr-1"}},
        {"agent_change_requests", "update", request, {}},
        {"agent_change_requests", "create", with(request, "user", "user-2"), {}},
        {"agent_change_requests", "create", with(request, "device", "device-2"), {}},
        {"cards", "create", request, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.collection) + " " + c.action);
        started.clear();
        handle(c.collection, c.action, c.record);
        EXPECT_EQ(started, c.started);
    }
    // A person's message in the held chat goes to the relay instead, once.
    handle("ai_chat_messages", "create", user_message("m5", "s-a", 1));
    handle("ai_chat_messages", "create", user_message("m5", "s-a", 1));
    EXPECT_EQ(handed, std::vector<std::string>{"acp-a r_m5"});
    // The last row left this list empty, so the check covers just the two events above.
    EXPECT_TRUE(started.empty());
}

// The lock on a's thread is held while events for a, for b, for the connection and for an unheld
// chat come in. b and the connection must go on, a's five messages must wait in order, and the
// unheld chat's must wait too, since a can't yet say whether it holds it.
TEST_F(Dispatch, AChatWhoseThreadIsLockedHoldsNoOtherAndEachChatKeepsItsOrder) {
    auto a = add(PlainChat{"s-a"}, "s-a", "acp-a");
    auto b = add(PlainChat{"s-b"}, "s-b", "acp-b");
    auto dispatch = record_dispatch_new(host, hooks, std::nullopt, io.get_executor());
    auto release = stall(a);
    for (int i = 1; i <= 5; ++i)
        dispatch->dispatch(RecordChange{"ai_chat_messages", "create", user_message("a" + std::to_string(i), "s-a", i)});
    dispatch->dispatch(RecordChange{"ai_chat_messages", "create", user_message("b1", "s-b", 1)});
    dispatch->dispatch(RecordChange{"ai_chat_sessions", "update", Value{{"id", "s-b"}}});
    dispatch->dispatch(Connected{});
    dispatch->dispatch(RecordChange{"ai_chat_messages", "create", user_message("z1", "s-z", 1)});
    // b's events go on while a's thread is locked; a message of a chat no one holds waits only until
    // every held chat could tell whether it holds it.
    ASSERT_TRUE(test::run_until(io, [&] { return started.size() == 2 && handed.size() == 1; }, 20s));
    EXPECT_EQ(handed, std::vector<std::string>{"acp-b r_b1"});
    // The catch-up comes first although it was dispatched after b's events: a connection does not
    // wait behind a chat's queue.
    EXPECT_EQ(started, (std::vector<std::string>{"catch-up", "settings s-b"}));
    auto const all = dispatch->flush();
    // b's queue goes once it is empty, which leaves a's and that of "s-z".
    ASSERT_TRUE(test::run_until(io, [&] { return dispatch->queues() == 2; }, 20s));
    // The flush covers what was dispatched before it, so it stays open as long as a's messages
    // wait.
    EXPECT_FALSE(all->is_set());
    release->set();
    ASSERT_TRUE(test::run_until(io, [&] { return all->is_set(); }, 20s));
    EXPECT_EQ(handed, (std::vector<std::string>{"acp-b r_b1", "acp-a r_a1", "acp-a r_a2", "acp-a r_a3", "acp-a r_a4",
                                                "acp-a r_a5"}));
    EXPECT_EQ(started, (std::vector<std::string>{"catch-up", "settings s-b", "push z1"}));
    std::vector<std::string> cids;
    for (auto const& m : messages(a)) cids.push_back(m.value("cid", ""));
    EXPECT_EQ(cids, (std::vector<std::string>{"r_a1", "r_a2", "r_a3", "r_a4", "r_a5"}));
    // Waited for and not read at once, as the flush may be done shortly before the last queue is
    // removed.
    ASSERT_TRUE(test::run_until(io, [&] { return dispatch->queues() == 0; }, 20s));
}

TEST_F(Dispatch, TheDrainFiltersAndEndsWithItsFeed) {
    add(PlainChat{"s-a"}, "s-a", "acp-a");
    // True lets an event through. Anything that is not a record change passes, so a filter on
    // records can't swallow a connection.
    RealtimeEventFilter filter = [](RealtimeEvent const& e) {
        auto const* change = std::get_if<RecordChange>(&e);
        return change == nullptr || change->record.value("id", "") != "dropped";
    };
    auto dispatch = record_dispatch_new(host, hooks, filter, io.get_executor());
    auto [tx, rx] = Channel<RealtimeEvent>::make();
    // Started and not awaited, since the drain must run while the test sends. The receiver and the
    // dispatch are passed as parameters, which the coroutine keeps; captures would die with the
    // lambda at the end of this statement.
    auto ended = test::start(io, [](RealtimeReceiver events, std::shared_ptr<RecordDispatch> d) -> Task<bool> {
        co_await drain_record_events(std::move(events), std::move(d));
        co_return true;
    }(std::move(rx), dispatch));
    tx.send(Connected{});
    tx.send(Connected{});  // one catch-up per connection, however many run
    tx.send(RecordChange{"ai_chat_messages", "create", user_message("dropped", "s-z", 1)});
    tx.send(RecordChange{"ai_chat_messages", "create", user_message("kept", "s-z", 1)});
    tx.send(RecordChange{"ai_chat_messages", "create", user_message("m1", "s-a", 1)});
    // Dropping the sender closes the channel, and that is what ends the drain; with it open the
    // wait below would run into its limit.
    tx = {};
    ASSERT_TRUE(test::run_until(io, [&] { return ended->has_value(); }, 20s));
    EXPECT_EQ(started, (std::vector<std::string>{"catch-up", "catch-up", "push kept"}));
    EXPECT_EQ(handed, std::vector<std::string>{"acp-a r_m1"});  // finished before the drain ended
}

// Applies nothing for an hour: an asio wait that only the drain's stop ends.
Task<void> settle_for_an_hour(std::vector<std::string>* started, std::string id) {
    // Noted before the wait starts, so the test can tell that the event is under way. The list is
    // the fixture's and must outlive this coroutine.
    started->push_back("settings " + id);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // A cancelled wait throws from here, so the stop reaches the dispatch as an exception, just as
    // a real failure would.
    co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(Dispatch, AStopThatAbortsAnEventsWaitIsNoFailure) {
    add(PlainChat{"s-a"}, "s-a", "acp-a");
    // Replaced before the dispatch is made, because that is when it is given the hooks.
    hooks.relay_settings = [this](HeldChatHandle, Value r) { return settle_for_an_hour(&started, r.value("id", "")); };
    auto dispatch = record_dispatch_new(host, hooks, std::nullopt, io.get_executor());
    auto [tx, rx] = Channel<RealtimeEvent>::make();
    auto task = HostTask::spawn(io.get_executor(), drain_record_events(std::move(rx), dispatch));
    // Empties the log of earlier lines, so the check at the end sees what came after this point.
    test::HostLogs::get().take();
    tx.send(RecordChange{"ai_chat_sessions", "update", Value{{"id", "s-a"}}});
    ASSERT_TRUE(test::run_until(io, [&] { return started.size() == 1; }));
    task.abort();
    // The log is read after both the drain and the queue have ended, when a failure would have
    // been written.
    ASSERT_TRUE(test::run_until(io, [&] { return task.finished() && dispatch->queues() == 0; }));
    EXPECT_TRUE(test::HostLogs::get().take().empty());
}

// The first message waits for the locked thread and the second waits behind it in the same queue,
// so the abort meets both a running event and one not yet begun.
TEST_F(Dispatch, AnAbortedDrainStopsItsQueues) {
    auto a = add(PlainChat{"s-a"}, "s-a", "acp-a");
    auto dispatch = record_dispatch_new(host, hooks, std::nullopt, io.get_executor());
    auto [tx, rx] = Channel<RealtimeEvent>::make();
    auto task = HostTask::spawn(io.get_executor(), drain_record_events(std::move(rx), dispatch));
    auto release = stall(a);
    tx.send(RecordChange{"ai_chat_messages", "create", user_message("a1", "s-a", 1)});
    tx.send(RecordChange{"ai_chat_messages", "create", user_message("a2", "s-a", 2)});
    ASSERT_TRUE(test::run_until(io, [&] { return dispatch->queues() == 1; }));
    // Taken while both messages are pending: an abort must set it as well, or whoever waits for a
    // flush would wait forever.
    auto const marker = dispatch->flush();
    task.abort();
    ASSERT_TRUE(test::run_until(io, [&] { return task.finished() && marker->is_set(); }));
    // Released after the marker was seen set, which proves that the abort ended the wait and not
    // the unlocking. With the lock free, a message that had survived would now get through and
    // show up below.
    release->set();
    ASSERT_TRUE(test::run_until(io, [&] { return dispatch->queues() == 0; }));
    EXPECT_TRUE(handed.empty());  // the waiting event stopped, the queued one was dropped
    EXPECT_TRUE(messages(a).empty());
    // The channel's reader went with the aborted task, so a later message starts no new queue.
    tx.send(RecordChange{"ai_chat_messages", "create", user_message("a3", "s-a", 3)});
    EXPECT_EQ(dispatch->queues(), 0u);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
