// ctest-label: sessions agent
// Reopening a session: when the binding is kept, when the old agent session is let go or closed, what
// the opener gets and what the record takes from it; two reopens of one session open one.
#include <set>

#include <gtest/gtest.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/session/reopen.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// The log lines since the last take; the program's one sink is shared with the other test files.
std::vector<std::string> take_log() { return test::HostLogs::get().take(); }

// Stands for the agent's side of the binding: tests decide through `held` which sessions it still
// has, and read from `calls` what the reopening asked of it and in what order.
struct HoldingAgent final : test::StubSessionAgent {
    std::set<std::string> held;
    std::vector<std::string> calls;
    Task<bool> holds_session(std::string id) override {
        calls.push_back("holds " + id);
        co_return held.contains(id);
    }
    Task<void> close_session(std::string id) override {
        calls.push_back("close " + id);
        // Closing also ends the holding, so a later holds_session for the same id answers false.
        held.erase(id);
        co_return;
    }
};

// Opens "acp-<n>" sessions that the agent then holds; can be held at a gate and made to fail.
struct StandInOpener final : SessionOpener {
    // Used without a check when an open succeeds, so it has to be set first; SetUp does that.
    std::shared_ptr<HoldingAgent> agent;
    // Gets one entry per call, also for calls that fail, so its size is the number of openings
    // tried and the source of the next id.
    std::vector<SessionSnapshot> snapshots;
    std::vector<Replay> replays;
    OpenedSession answer;
    std::optional<std::string> fail;
    std::shared_ptr<Latch> gate;  // when set, each open waits for it
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay replay) override {
        // Noted before the gate and before the failure, so a test can see that the opener was
        // reached while it is still held there.
        snapshots.push_back(std::move(snapshot));
        replays.push_back(std::move(replay));
        if (gate) co_await gate->wait_until();
        if (fail) co_return std::unexpected(*fail);
        auto opened = answer;
        // This call's snapshot is already in the list, so the first opening gives 1 + 1, "acp-2".
        // That keeps new ids apart from "acp-1", which the tests bind by hand.
        opened.session_id = "acp-" + std::to_string(snapshots.size() + 1);
        // From here on holds_session answers true for the new id, as it would for a session the
        // agent had really opened.
        agent->held.insert(opened.session_id);
        co_return opened;
    }
};

struct Reopen : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<HoldingAgent> agent = std::make_shared<HoldingAgent>();
    std::shared_ptr<StandInOpener> opener = std::make_shared<StandInOpener>();
    SessionHandle session = std::make_shared<AgentSession>();

    void SetUp() override {
        opener->agent = agent;
        opener->answer.brand = "claude";
        opener->answer.model = "fable";
        opener->answer.cwd = "/work/a";
        session->agent = agent;
        session->opener = opener;
        // Throws away lines that earlier tests left in the shared sink, so a later take_log()
        // returns what this test caused.
        take_log();
    }
    // Puts the record in the state of a session opened earlier, with the brand it is bound to
    // equal to the one it asks for. The agent is not told: a test that wants the session held adds
    // the id to `held` itself.
    void bind(std::string id, std::string brand) {
        session->state.session_id = std::move(id);
        session->state.bound_brand = brand;
        session->state.brand = std::move(brand);
    }
    // Runs the reopening to its end on this thread. The default empty list allows every brand.
    std::expected<bool, Error> reopen(std::vector<std::string> brands = {}) {
        return test::run_async(io, reopen_session(session, std::move(brands)));
    }
};

// Goes through the starting points one by one: a binding that is kept, one given up because of its
// brand, one the agent has lost, none at all, and the last two again with an opener that fails.
TEST_F(Reopen, EachStartingPointTakesItsPath) {
    struct Case {
        char const* name;
        char const* bound;             // "" for an unbound session
        bool held;
        std::vector<std::string> brands;
        bool fail;
        // True means that a new agent session was opened, false that the binding was kept.
        std::expected<bool, Error> result;
        std::vector<std::string> calls;
        std::vector<std::string> log;
        char const* id_after;
        // Counts calls of the opener, so it is 1 for the failing cases too.
        std::size_t opened;
    };
    // In "brand not allowed" the session is bound to claude and the list has codex alone, so the
    // old session is closed without asking whether it is held, and "acp-2" is opened. In "lost"
    // the agent is asked, says no, and there is a log line but no close, as nothing is left to
    // close. When the opener then fails, the id stays empty.
    Case const cases[] = {
        {"held", "acp-1", true, {}, false, false, {"holds acp-1"}, {}, "acp-1", 0},
        {"held, brand allowed", "acp-1", true, {"codex", "claude"}, false, false, {"holds acp-1"}, {}, "acp-1", 0},
        {"brand not allowed", "acp-1", true, {"codex"}, false, true, {"close acp-1"}, {}, "acp-2", 1},
        {"lost", "acp-1", false, {}, false, true, {"holds acp-1"},
         {"agent host: the runtime no longer holds session acp-1; opening another"}, "acp-2", 1},
        {"unbound", "", false, {}, false, true, {}, {}, "acp-2", 1},
        {"unbound, opener error", "", false, {}, true, fail("no tool here"), {}, {}, "", 1},
        {"lost, opener error", "acp-1", false, {}, true, fail("no tool here"), {"holds acp-1"},
         {"agent host: the runtime no longer holds session acp-1; opening another"}, "", 1},
    };
    for (auto const& c : cases) {
        // The fixture is shared by the whole loop, so it is set up again by hand for each case;
        // this also empties the log.
        SetUp();
        agent->calls.clear();
        agent->held.clear();
        // Clearing the list starts the numbering again, which is why every case that opens a
        // session expects "acp-2".
        opener->snapshots.clear();
        opener->replays.clear();
        opener->fail = c.fail ? std::optional<std::string>("no tool here") : std::nullopt;
        session->state = SessionState{};
        // A value other than 0, so that a count that was reset can be told from one left alone.
        session->history_turns = 9;
        if (*c.bound) {
            bind(c.bound, "claude");
            // Gives the old binding something besides its id to lose; the check on the opener's
            // snapshot below expects the modes to be gone.
            session->state.modes = {Value{{"id", "default"}}};
        }
        if (c.held) agent->held.insert(c.bound);
        EXPECT_EQ(reopen(c.brands), c.result) << c.name;
        EXPECT_EQ(agent->calls, c.calls) << c.name;
        EXPECT_EQ(take_log(), c.log) << c.name;
        EXPECT_EQ(session_acp_id(*session), c.id_after) << c.name;
        // Has to be fatal, as the lines below read the first element.
        ASSERT_EQ(opener->snapshots.size(), c.opened) << c.name;
        if (c.opened) {  // the opener sees a session whose binding is gone
            EXPECT_EQ(opener->snapshots[0].session_id, "") << c.name;
            EXPECT_TRUE(opener->snapshots[0].modes.empty()) << c.name;
            EXPECT_TRUE(opener->replays[0].turns.empty()) << c.name;  // no chat
            EXPECT_EQ(opener->replays[0].dropped, 0u) << c.name;
        }
        // The count changes only when a new session was opened (no chat: 0 turns).
        EXPECT_EQ(session_turn_counter(*session), c.result.value_or(false) ? 0u : 9u) << c.name;
    }
}

// Fills the record with old values, reopens, and checks which fields are taken over, which fall
// back to something else and which stay when the opener reports nothing.
TEST_F(Reopen, TheRecordTakesWhatTheOpenerReports) {
    struct Case {
        char const* name;
        char const* brand_before;
        OpenedSession opened;
        char const* cwd_kind;
        char const* current_mode;
        char const* desired_mode;
        char const* branch;
    };
    // Sets the fields that differ between the cases; the loop adds those that are the same in
    // each.
    auto opened = [](char const* brand, char const* kind, char const* current, char const* fallback, char const* branch) {
        OpenedSession o;
        o.brand = brand;
        o.cwd_kind = kind;
        o.current_mode = current;
        o.fallback_mode = fallback;
        o.branch = branch;
        return o;
    };
    // The first case reports no kind and no current mode, so "scratch" and the fallback "default"
    // step in, and the empty branch leaves "old-branch". The second has no fallback either, so the
    // current mode becomes empty instead of staying "was". In the third the brand goes from claude
    // to codex, which drops the desired mode "plan", and the reported mode "read-only" wins over
    // the fallback "x".
    Case const cases[] = {
        {"no kind, no current mode", "claude", opened("claude", "", "", "default", ""), "scratch", "default", "plan",
         "old-branch"},
        {"empty fallback", "claude", opened("claude", "task", "", "", "b2"), "task", "", "plan", "b2"},
        {"another brand", "claude", opened("codex", "lane", "read-only", "x", ""), "lane", "read-only", "", "old-branch"},
    };
    for (auto const& c : cases) {
        // A fresh state has no session id, so each case takes the unbound path and reaches the
        // opener, although the agent still holds the session of the case before.
        session->state = SessionState{};
        session->state.brand = c.brand_before;
        session->state.desired_mode = "plan";
        session->state.branch = "old-branch";
        // Left over on purpose: the reopening has to replace it with the opener's preamble, not
        // keep it or add to it.
        session->state.pending_preamble = "stale";
        session->state.current_mode = "was";
        auto o = c.opened;
        o.model = "m1";
        o.effort = "high";
        o.cwd = "/w";
        o.modes = {Value{{"id", "read-only"}}};
        o.models = Value::array({"m1"});
        o.preamble = "You are in /w";
        o.last_cost = 1.25;
        opener->answer = o;
        ASSERT_EQ(reopen(), true) << c.name;
        auto const s = session_snapshot(*session);
        // The list of snapshots is not cleared between the cases, so the ids go on counting:
        // "acp-2", "acp-3", "acp-4".
        EXPECT_EQ(s.session_id, "acp-" + std::to_string(opener->snapshots.size() + 1)) << c.name;
        EXPECT_EQ(s.bound_brand, o.brand) << c.name;
        EXPECT_EQ(s.brand, o.brand) << c.name;
        EXPECT_EQ(s.model, "m1");
        EXPECT_EQ(s.effort, "high");
        EXPECT_EQ(s.cwd, "/w");
        EXPECT_EQ(s.cwd_kind, c.cwd_kind) << c.name;
        EXPECT_EQ(s.current_mode, c.current_mode) << c.name;
        EXPECT_EQ(s.desired_mode, c.desired_mode) << c.name;
        EXPECT_EQ(s.branch, c.branch) << c.name;
        EXPECT_EQ(s.pending_preamble, "You are in /w");
        EXPECT_EQ(s.last_cost, 1.25);
        EXPECT_EQ(s.models, Value::array({"m1"}));
        EXPECT_EQ(s.modes.size(), 1u);
    }
}

// Checks what is replayed from a chat, and that the record is marked with the thread it came from.
TEST_F(Reopen, TheChatIsReplayedAndMarked) {
    auto chat = std::make_shared<ChatThread>();
    session_set_chat_handle(*session, chat);
    // The thread is passed as a parameter because a coroutine keeps copies of its parameters in
    // its frame, while captures would live in the lambda object, which is a temporary here.
    test::run_async(io, [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        locked->session_id = "thread-7";
        locked->messages = {Value{{"role", "user"}, {"content", "first"}},
                            Value{{"role", "assistant"}, {"content", "answer"}},
                            Value{{"role", "user"}, {"content", "waiting"}}};
        co_return true;
    }(chat));
    // An earlier mark, to show that the id of the thread replaces it.
    session->state.replay_mark = "old";
    ASSERT_EQ(reopen(), true);
    ASSERT_EQ(opener->replays.size(), 1u);
    // Of the three messages two are replayed: the last one, "waiting", is from the user and has no
    // answer yet, so it is not part of the history.
    EXPECT_EQ(opener->replays[0].turns.size(), 2u);
    EXPECT_EQ(opener->replays[0].turns[1]["content"], "answer");
    // The opener already sees the new mark, so it is set before the opening and not after it.
    EXPECT_EQ(opener->snapshots[0].replay_mark, "thread-7");
    // Counts replayed messages, not pairs of question and answer: one from the user and one from
    // the assistant make 2.
    EXPECT_EQ(session_turn_counter(*session), 2u);

    // A thread without an id text leaves the mark as it was.
    test::run_async(io, [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        locked->session_id.clear();
        co_return true;
    }(chat));
    // Makes the agent lose "acp-2". Otherwise the next reopening would keep the binding and return
    // false, and the mark would not be put to the test.
    agent->held.clear();
    ASSERT_EQ(reopen(), true);
    EXPECT_EQ(session_snapshot(*session).replay_mark, "thread-7");
}

// Holds the first reopening inside the opener, so that the second surely arrives while the first
// is unfinished.
TEST_F(Reopen, TwoReopensOfOneSessionOpenOneAgentSession) {
    opener->gate = std::make_shared<Latch>();
    auto first = test::start(io, reopen_session(session, {}));
    // The opener notes its snapshot before it waits at the gate, so one entry means that the first
    // reopening is standing there.
    ASSERT_TRUE(test::run_until(io, [&] { return opener->snapshots.size() == 1; }));
    std::vector<std::string> every_brand;
    auto second = test::start(io, reopen_session(session, std::move(every_brand)));
    // The second waits for the first: let both run on while the opener still holds the first.
    for (int i = 0; i < 50; ++i) io.poll();
    // Had the second not waited, it would have finished by now or be in the opener itself, which
    // the count of snapshots below would show.
    EXPECT_FALSE(second->has_value());
    opener->gate->set();
    ASSERT_TRUE(test::run_until(io, [&] { return first->has_value() && second->has_value(); }));
    EXPECT_EQ(**first, true);
    EXPECT_EQ(**second, false);  // it found the binding the first one made, still held
    EXPECT_EQ(opener->snapshots.size(), 1u);
    // The one question comes from the second reopening. The first started unbound and had no
    // session to ask about.
    EXPECT_EQ(agent->calls, (std::vector<std::string>{"holds acp-2"}));
}

}  // namespace
}  // namespace palvenor::agent
