// ctest-label: chats agent
#include "helper/agent-host/src/host/tasks/idle_sweep.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <algorithm>

#include "helper/agent-host/src/agent/adapters/prompt.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

using Cues = std::map<std::string, std::string>;
// The default cue advertises session closing next to loadSession. The tests that expect a
// session/close request depend on it, and the adapter test swaps in a variant without close to get
// a different outcome.
char const* const kCanClose = R"({"loadSession":true,"sessionCapabilities":{"close":{}}})";

// Ten live sessions leave room for the six that the largest test opens, so a session that stops
// being live was parked by the sweep and not by a later open.
AdapterLimits sweep_limits() {
    auto l = test::fast_limits();
    l.live_sessions = 10;  // opening sessions parks nothing here: the sweep does
    l.open_idle_sessions = 10;
    // Outlasts the 30 s that the hung-close test allows its prompt, so the close is still pending
    // when that prompt comes back.
    l.session_close = 60s;
    return l;
}

// Joins an adapter bench and a host state built on the same agent state, because sweep_once works
// on both. A test opens sessions, moves their last_used back instead of waiting, runs one sweep,
// and then reads the outcome from the table, the log and the requests that the agent process
// recorded.
struct SweepBench {
    explicit SweepBench(Cues cues = {{"ACP_TEST_CAPS", kCanClose}})
        : bench(sweep_limits()) {
        bench.shim("codex-acp", cues);
        host = host_state_new(bench.state, nullptr, nullptr);
    }

    // A failed open marks the test as failed but does not stop it: the caller gets an empty id and
    // goes on.
    std::string open(AgentSpec spec = {"codex", "", ""}) {
        auto opened = bench.run(new_session(*bench.state, {.folder = bench.dir(), .spec = spec}));
        EXPECT_TRUE(opened) << opened.error().text;
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    }
    AdapterTable& table() { return bench.state->adapter_table; }  // the tests' io runs nothing meanwhile
    // The session goes on ageing in real time until the sweep, so d is the least idle time the
    // sweep can see. An entry set to 600 s is therefore at or over the limit, while one set to 599
    // s has a second of slack.
    void idle_for(std::string const& id, Clock::duration d) { table().sessions.at(id).last_used = Clock::now() - d; }
    // Generation 0 marks a session that no adapter process holds. The entry itself must still
    // exist, since at() throws on an unknown id.
    bool live(std::string const& id) { return table().sessions.at(id).adapter_generation != 0; }
    // Runs a single pass to its end with the default IdleSweepLimits, so the 600 s and 1200 s
    // boundaries in the tests are those defaults. Changing a default means changing these numbers.
    void sweep() {
        bench.run([](HostStateHandle h, AgentStateHandle a) -> Task<int> {
            co_await sweep_once(*h, *a, IdleSweepLimits{});
            co_return 0;
        }(host, bench.state));
    }
    // Lists the sessions for which a session/close really reached the agent process, in the order
    // of its records. Records without a method are skipped through the empty default.
    Strings closed() {
        Strings out;
        for (auto const& r : bench.records("codex-acp"))
            if (r.value("method", "") == "session/close") out.push_back(r["params"]["sessionId"].get<std::string>());
        return out;
    }
    // Reads through take(), which the tests also call on its own before a sweep to start from an
    // empty log. Lines that do not match are dropped here, so a second call cannot find them.
    Strings logs_with(std::string const& part) {
        Strings out;
        for (auto& line : test::HostLogs::get().take())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    // Declared before host because members are destroyed in reverse order: the host state, which
    // was built from bench.state, goes first.
    test::AdapterBench bench;
    HostStateHandle host;
};

// The id is taken by value so that it lives in the coroutine frame while the inner call is
// suspended.
Task<int> set_busy(AgentStateHandle s, std::string id, bool on) {
    co_await set_session_busy(*s, id, on);
    co_return 0;
}
Task<int> set_held(AgentStateHandle s, std::string id, bool on) {
    co_await set_session_held(*s, id, on);
    co_return 0;
}


// Four sessions stand around the limit of 600 s: one exactly at it, one a second short, and two
// far beyond it that only their busy or held mark keeps live.
TEST(IdleSweep, ParksSessionsIdleForTheLimitUnlessBusyOrHeld) {
    SweepBench b;
    auto const at_limit = b.open(), under = b.open(), busy = b.open(), held = b.open();
    // The marks are set before the idle times, so whatever marking does to last_used is
    // overwritten by idle_for below.
    b.bench.run(set_busy(b.bench.state, busy, true));
    b.bench.run(set_held(b.bench.state, held, true));
    b.idle_for(at_limit, 600s);
    b.idle_for(under, 599s);
    b.idle_for(busy, 3600s);
    b.idle_for(held, 3600s);
    test::HostLogs::get().take();
    b.sweep();
    EXPECT_FALSE(b.live(at_limit));
    EXPECT_TRUE(b.live(under) && b.live(busy) && b.live(held));
    EXPECT_EQ(b.logs_with("parking"), Strings{"[palvenor agent] parking the idle session " + at_limit});
    EXPECT_EQ(b.closed(), Strings{at_limit});
    EXPECT_TRUE(b.table().sessions.contains(at_limit));  // parked, not forgotten
}

// All the idle times here are far below 600 s, so only the number of live sessions can cause the
// parking. The busy one stays out of the count although it has been idle longest.
TEST(IdleSweep, OfFiveIdleLiveSessionsTheLongestIdleIsParked) {
    SweepBench b;
    Strings ids;
    for (int i = 0; i < 6; ++i) ids.push_back(b.open());
    // Without the sixth, busy session the longest idle time is the 50 s at index 1, so ids[1] is
    // the one expected to go. The order is mixed so that neither the first nor the last opened
    // session would pass by chance.
    std::chrono::seconds const idle[] = {10s, 50s, 30s, 20s, 40s, 100s};
    for (int i = 0; i < 6; ++i) b.idle_for(ids[i], idle[i]);
    b.bench.run(set_busy(b.bench.state, ids[5], true));  // busy: not counted against the cap
    // Set once more after the busy mark, so that the 100 s hold whatever marking did to the stamp.
    b.idle_for(ids[5], 100s);
    test::HostLogs::get().take();
    b.sweep();
    EXPECT_EQ(b.logs_with("parking"),
              Strings{"[palvenor agent] 4 idle sessions live, parking the longest-idle one (" + ids[1] + ")"});
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.live(ids[i]), i != 1) << i;
    EXPECT_EQ(b.closed(), Strings{ids[1]});
}

// Four adapters of one brand differ only in their model, which gives each its own entry in the
// table. Both cases use the same idle times; what changes is whether the agent can close sessions,
// and with it whether the adapter of the current spec is spared.
TEST(IdleSweep, ClosesIdleAdaptersUnlessBusyOrProtected) {
    struct Case {
        char const* caps;
        bool protected_kept;
    } const cases[] = {{kCanClose, true}, {R"({"loadSession":true})", false}};
    for (auto const& c : cases) {
        SweepBench b(Cues{{"ACP_TEST_CAPS", c.caps}});
        AgentSpec const idle{"codex", "m1", ""}, busy{"codex", "m2", ""}, recent{"codex", "m3", ""}, current{"codex", "m4", ""};
        // These three adapters run without any session, so nothing but their idle time and the
        // current spec speaks for them. The busy one comes up through open() below because it
        // needs a session to mark.
        for (auto const& key : {idle, recent, current}) ASSERT_TRUE(b.bench.run(start_adapter(*b.bench.state, key)));
        auto const busy_session = b.open(busy);
        b.bench.run(set_busy(b.bench.state, busy_session, true));
        b.table().current_spec = current;
        // Exactly at the limit of 1200 s, whereas the recent adapter sits one second under it and
        // must stay. This comes after the session was opened and marked, so that neither can
        // refresh the stamps.
        for (auto const& key : {idle, busy, current}) b.table().adapters.at(key)->last_used = Clock::now() - 1200s;
        b.table().adapters.at(recent)->last_used = Clock::now() - 1199s;
        // Read before the sweep, because afterwards the entry is gone and the pid could no longer
        // be looked up.
        auto const idle_pid = b.table().adapters.at(idle)->process.pid();
        test::HostLogs::get().take();
        b.sweep();
        EXPECT_FALSE(b.table().adapters.contains(idle));
        EXPECT_TRUE(b.table().adapters.contains(busy));
        EXPECT_TRUE(b.table().adapters.contains(recent));
        EXPECT_EQ(b.table().adapters.contains(current), c.protected_kept);
        // One line for the idle adapter, and a second for the current one in the case where it is
        // not protected.
        EXPECT_EQ(b.logs_with("closing").size(), c.protected_kept ? 1u : 2u);
        EXPECT_TRUE(test::process_gone(idle_pid));
    }
}

// A lane retires at 1200 s without a task; one at 1100 s is too young, and one with a task stays
// even at 5000 s. Retiring also has to remove the lane's session, held or not.
TEST(IdleSweep, IdleLanesRetireWithTheirLogLine) {
    SweepBench b;
    auto const warm = b.open(), working = b.open();
    // Held marks keep the session rules away from both sessions, so what happens to them can only
    // come from their lanes.
    b.bench.run(set_held(b.bench.state, warm, true));
    b.bench.run(set_held(b.bench.state, working, true));
    auto lane = [](std::string key, std::string session, Clock::duration idle, std::optional<std::string> task) {
        Lane l;
        l.key = std::move(key);
        l.session_id = std::move(session);
        l.tasks_done = 3;
        l.last_used = Clock::now() - idle;
        l.task_id = std::move(task);
        l.folder = "/nonexistent/lane";
        return l;
    };
    lane_insert(b.host->lanes, lane("a|m||codex|/x", warm, 1200s, std::nullopt));
    lane_insert(b.host->lanes, lane("b|m||codex|/x", working, 5000s, "card-1"));  // a lane with a task stays
    lane_insert(b.host->lanes, lane("c|m||codex|/x", "other", 1100s, std::nullopt));
    test::HostLogs::get().take();
    b.sweep();
    EXPECT_EQ(b.logs_with("warm lane"), Strings{"agent host: a warm lane retires after 3 task(s)"});
    Strings left;
    for (auto const& [key, l] : b.host->lanes.lanes) left.push_back(key);
    EXPECT_EQ(left, (Strings{"b|m||codex|/x", "c|m||codex|/x"}));
    EXPECT_FALSE(b.table().sessions.contains(warm));  // forgotten and closed in its adapter
    EXPECT_EQ(b.closed(), Strings{warm});
    EXPECT_TRUE(b.table().sessions.at(working).held);
}

// Proves that a sweep waiting for an agent's answer to session/close does not block work on
// another session of the same adapter.
TEST(IdleSweep, AHungSessionCloseStallsNoPrompt) {
    SweepBench b(Cues{{"ACP_TEST_CAPS", kCanClose}, {"ACP_TEST_HANG", "session/close"}});
    auto const parked = b.open(), active = b.open();
    b.idle_for(parked, 601s);
    // The sweep is started but not awaited. The lambda object dies at the end of this statement
    // while its coroutine runs on, so the handles are passed as parameters, which live in the
    // coroutine frame; captures would dangle.
    auto sweep = test::start(b.bench.io, [](HostStateHandle h, AgentStateHandle a) -> Task<int> {
        co_await sweep_once(*h, *a, IdleSweepLimits{});
        co_return 0;
    }(b.host, b.bench.state));
    // The prompt may only start once the agent has received the close; sent earlier, it could
    // finish before anything hangs and prove nothing.
    ASSERT_TRUE(test::run_until(b.bench.io, [&] { return b.closed() == Strings{parked}; }, 30s));
    // The close hangs (for up to a minute); a prompt on another session goes through meanwhile.
    auto const answer = b.bench.run(send_prompt(*b.bench.state, active, "stream 1"), 30s);
    ASSERT_TRUE(answer) << answer.error().text;
    // No result yet means the close was still hanging when the prompt was answered.
    EXPECT_FALSE(sweep->has_value());
}

// The session is overdue from the beginning, so a loop that swept before its first wait would park
// it at once and fail the lower bound.
TEST(IdleSweep, TheFirstSweepComesOnePeriodAfterTheStart) {
    SweepBench b;
    auto const id = b.open();
    b.idle_for(id, 3600s);
    test::HostLogs::get().take();
    IdleSweepLimits limits;
    limits.period = 400ms;
    asio::cancellation_signal stop;
    // Taken before the spawn, so the measured gap cannot come out shorter than the loop's own
    // wait.
    auto const started = Clock::now();
    asio::co_spawn(b.bench.io, sweep_idle_sessions(b.host, b.bench.state, limits),
                   asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
    Clock::time_point parked_at{};
    ASSERT_TRUE(test::run_until(b.bench.io, [&] {
        // The time is kept in parked_at because reading the log uses up the line: a later call of
        // this predicate would no longer see it.
        if (!b.logs_with("parking the idle session").empty()) parked_at = Clock::now();
        return parked_at != Clock::time_point{};
    }, 30s));
    EXPECT_GE(parked_at - started, limits.period);
    // The loop does not end by itself. The cancellation and the poll after it let it unwind while
    // the bench and the signal still exist.
    stop.emit(asio::cancellation_type::terminal);
    b.bench.io.poll();
}

// With a period of 500 ms the ticks are due at 0, 0.5, 1, 1.5 and 2 s. The long sleep ends at
// about 1.8 s, so the third and fourth tick are overdue and return at once, and only the fifth
// waits again.
TEST(Ticker, FirstTickAtOnceLateTicksMadeUp) {
    asio::io_context io;
    auto const period = 500ms;
    std::vector<Clock::duration> at;
    auto const t0 = Clock::now();
    // The coroutine refers to locals and to a temporary lambda, so it has to finish within this
    // call.
    test::run_async(io, [&]() -> Task<int> {
        Ticker ticker(period);
        co_await ticker.tick();
        at.push_back(Clock::now() - t0);
        co_await ticker.tick();
        at.push_back(Clock::now() - t0);
        co_await sleep_for(1300ms);  // a round that outlasts two periods: ticks due at 1 s and 1.5 s
        auto const round_end = Clock::now() - t0;
        co_await ticker.tick();
        at.push_back(Clock::now() - t0);
        co_await ticker.tick();
        at.push_back(Clock::now() - t0);
        co_await ticker.tick();  // due at 2 s: waited for
        at.push_back(Clock::now() - t0);
        // Stored last, at index 5, after the five tick times.
        at.push_back(round_end);
        co_return 0;
    }(), 20s);
    ASSERT_EQ(at.size(), 6u);
    EXPECT_LT(at[0], period);
    EXPECT_GE(at[1], period);
    auto const round_end = at[5];
    // The bound is half a period: a ticker that restarted its period after the long round would
    // come 500 ms later and fail here.
    EXPECT_LT(at[2] - round_end, 250ms);  // made up at once, one after another
    EXPECT_LT(at[3] - round_end, 250ms);
    EXPECT_GE(at[4], 4 * period);
}
}  // namespace
