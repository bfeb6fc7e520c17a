// ctest-label: wire agent
#include "helper/agent-host/src/base/background.h"

#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/base/host_log.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

// Checks how background tasks end and what they leave in the log: a failure gives one line with
// the task's name, a normal end or a cancellation gives none. The fixture owns a single io_context
// that advances only while a test polls it or waits in run_until, so each test decides how far a
// task has got. Log lines come from a shared collector that is emptied by reading it, hence the
// clearing before each test and each case.
class Background : public ::testing::Test {
protected:
    void SetUp() override { clear_log(); }
    static void clear_log() { (void)test::HostLogs::get().take(); }
    static std::vector<std::string> log_lines() { return test::HostLogs::get().take(); }
    // Runs the context until `done` holds, for at most a generous limit.
    template <class F>
    void run_until(F done) {
        auto const end = Clock::now() + 10s;
        while (!done() && Clock::now() < end) {
            // A context that ran out of work stays stopped, and running it again without a restart
            // would do nothing, leaving the loop to spin until its limit.
            m_io.restart();
            m_io.run_for(10ms);
        }
        ASSERT_TRUE(done()) << "the background task did not end in time";
    }
    asio::io_context m_io;
};

Task<void> ends_by(int how) {
    // Suspends first, so the exception is thrown from a resumed task and not while it is being
    // started.
    co_await sleep_for(1ms);
    if (how == 1) throw std::runtime_error("the disk is full");
    // Cancellation comes in two forms, the standard code here and asio's own below; both must stay
    // out of the log.
    if (how == 2) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    if (how == 3) throw std::system_error(asio::error::operation_aborted);
    // Not derived from std::exception, so there is no message to read and the log line needs a
    // fixed text.
    if (how == 4) throw 42;
}

TEST_F(Background, AnEndByAnExceptionIsLoggedWithTheTaskNameAndACancellationIsNot) {
    struct Case {
        int how;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        {0, {}},
        {1, {"agent host: background task sync of the thread failed: the disk is full"}},
        {2, {}},
        {3, {}},
        {4, {"agent host: background task sync of the thread failed: an exception of an unknown type"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.how);
        clear_log();
        bool ended = false;
        // The ended callback is called after failures too, which lets the wait below finish for
        // every case.
        start_detached(m_io.get_executor(), "sync of the thread", ends_by(c.how), {.ended = [&] { ended = true; }});
        run_until([&] { return ended; });
        EXPECT_EQ(log_lines(), c.lines);
    }
}

TEST_F(Background, AStopThroughTheSlotEndsTheTaskWithoutALine) {
    asio::cancellation_signal stop;
    bool ended = false;
    start_detached(m_io.get_executor(), "waiter",
                   []() -> Task<void> { co_await sleep_for(1h); }(),
                   {.stop = stop.slot(), .ended = [&] { ended = true; }});
    // Runs the task up to its sleep, so the stop meets a pending wait.
    m_io.poll();
    stop.emit(asio::cancellation_type::terminal);
    run_until([&] { return ended; });
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(Background, AHostTaskThatThrowsIsLoggedWithItsNameAndCountsAsFinished) {
    auto task = HostTask::spawn(m_io.get_executor(), ends_by(1), "relay heartbeat");
    run_until([&] { return task.finished(); });
    EXPECT_EQ(log_lines(), std::vector<std::string>{"agent host: background task relay heartbeat failed: the disk is full"});
}

// The group's end cancels each task it started, whatever it waits on (a timer, a latch, or its first
// run not yet begun), waits for their ends, and starts nothing afterwards; a task that keeps running
// past the end's deadline is reported.
TEST_F(Background, AGroupsEndStopsEveryTaskOfItAndStartsNoneAfter) {
    BackgroundGroup group;
    Latch never;
    int ended = 0;
    // Wraps a task so that its end is counted by a destructor, which also runs when cancellation
    // unwinds the coroutine. Count is made inside the body, so a task that never began would not
    // be counted.
    auto counted = [&](Task<void> task) -> Task<void> {
        struct Count {
            int& n;
            ~Count() { ++n; }
        } count{ended};
        co_await std::move(task);
    };
    EXPECT_TRUE(group.start(m_io.get_executor(), "sleeper", counted([]() -> Task<void> { co_await sleep_for(1h); }())));
    EXPECT_TRUE(group.start(m_io.get_executor(), "waiter",
                            counted([](Latch& l) -> Task<void> { (void)co_await l.wait_until(); }(never))));
    m_io.poll();
    // Started, its first step not run yet.
    EXPECT_TRUE(group.start(m_io.get_executor(), "newcomer", counted([]() -> Task<void> { co_await sleep_for(1h); }())));
    EXPECT_EQ(group.running(), 3u);
    // The result stays empty while the group's end is still waiting, so the caller can tell "not
    // yet" from false, which means the deadline passed first.
    auto end_of = [](BackgroundGroup& g, Clock::duration within, std::optional<bool>& out) -> Task<void> {
        out = co_await g.end(Clock::now() + within);
    };
    std::optional<bool> all_ended;
    asio::co_spawn(m_io, end_of(group, 10s, all_ended), asio::detached);
    run_until([&] { return all_ended.has_value(); });
    EXPECT_EQ(all_ended, true);
    // Three includes the newcomer, so its body was entered and then unwound although it had not
    // run when the end was asked for.
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(group.ended());
    EXPECT_FALSE(group.start(m_io.get_executor(), "late", counted([]() -> Task<void> { co_return; }())));
    // Gives a refused task the chance to run if it had been queued after all; the count must stay
    // at 3.
    m_io.restart();
    m_io.poll();
    EXPECT_EQ(ended, 3);
    EXPECT_TRUE(log_lines().empty());

    // A task that goes on after its cancellation holds the end until its deadline.
    BackgroundGroup stubborn;
    EXPECT_TRUE(stubborn.start(m_io.get_executor(), "stubborn", []() -> Task<void> {
        try {
            co_await sleep_for(1h);
        } catch (std::system_error const&) {
        }
        // Once cancelled, a coroutine's further waits throw as well; clearing that state lets the
        // second sleep really wait.
        co_await asio::this_coro::reset_cancellation_state();
        co_await sleep_for(1h);
    }()));
    m_io.restart();
    m_io.poll();
    std::optional<bool> stubborn_ended;
    asio::co_spawn(m_io, end_of(stubborn, 50ms, stubborn_ended), asio::detached);
    run_until([&] { return stubborn_ended.has_value(); });
    // The 50 ms pass with the task still asleep, so the end reports false and the task remains
    // counted as running.
    EXPECT_EQ(stubborn_ended, false);
    EXPECT_EQ(stubborn.running(), 1u);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
