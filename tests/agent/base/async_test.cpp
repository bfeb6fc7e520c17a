// ctest-label: wire agent
#include "helper/agent-host/src/base/async.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `main` to its end on a fresh io_context, with a hard stop so a hang fails instead of blocking.
template <class F>
void run_async(F main, std::chrono::milliseconds limit = 5s) {
    // The context outlives each coroutine the test starts. A wait still pending when the limit
    // ends is dropped with it instead of blocking.
    asio::io_context io;
    bool finished = false;
    // The completion handler rethrows, so an exception that escapes main leaves run_for and fails
    // the test with its own message instead of looking like a timeout.
    asio::co_spawn(io, [&]() -> Task<void> {
        // main stays in this function's frame for the whole run. A coroutine lambda reads its
        // captures through the closure object, so the closure must outlive it.
        co_await main();
        finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // Returns early once the context runs out of work, so the limit costs nothing unless some
    // coroutine is still waiting.
    io.run_for(limit);
    ASSERT_TRUE(finished) << "the test did not finish in time";
}

// Polls `done` every millisecond for at most `limit`.
template <class F>
Task<bool> eventually(F done, std::chrono::milliseconds limit = 2s) {
    auto const end = Clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds returns true without
    // suspending, and one met during the last sleep still counts.
    while (!done()) {
        if (Clock::now() > end) co_return false;
        // The suspension gives the other coroutines on this single-threaded context their turn; a
        // plain loop would keep them from ever meeting the condition.
        co_await sleep_for(1ms);
    }
    co_return true;
}

TEST(AsyncLock, GrantsInTheOrderAskedAndSkipsCancelledWaiters) {
    run_async([]() -> Task<void> {
        AsyncLock lock;
        std::vector<std::string> order;
        auto ex = co_await asio::this_coro::executor;
        // Held until all four waiters are dealt with below, so none of them can get the lock early
        // and blur the order.
        auto first = co_await lock.lock();
        // The name is taken by value so that it lives in the coroutine's own frame; lock and order
        // are references into the outer frame, which waits for the four entries.
        auto waiter = [&](std::string name) -> Task<void> {
            auto g = co_await lock.lock();
            order.push_back(name);
            // Keeps the lock across a suspension, so the next waiter is really queued rather than
            // finding the lock free.
            co_await sleep_for(1ms);
        };
        for (auto name : {"a", "b", "c"}) asio::co_spawn(ex, waiter(name), asio::detached);
        // A waiter that gives up (a timer wins the race) must not stall the queue.
        asio::co_spawn(ex, [&]() -> Task<void> {
            // The index tells which operand won: 0 is the lock, 1 the timer. The operator then
            // cancels the loser, here the fourth place in the lock's queue.
            auto r = co_await (lock.lock() || sleep_for(2ms));
            order.push_back(r.index() == 0 ? "late-got-lock" : "gave-up");
        }, asio::detached);
        // With the lock still held, the single entry can only come from the waiter that gave up.
        EXPECT_TRUE(co_await eventually([&] { return order.size() == 1; }));
        EXPECT_FALSE(lock.try_lock().has_value());
        first.release();
        EXPECT_TRUE(co_await eventually([&] { return order.size() == 4; }));
        EXPECT_EQ(order, (std::vector<std::string>{"gave-up", "a", "b", "c"}));
        // Polled because c records its name before its sleep and may still hold the lock when the
        // fourth entry appears. The guard from a successful try is a temporary, released at once.
        EXPECT_TRUE(co_await eventually([&] { return lock.try_lock().has_value(); }));
    });
}

TEST(Channel, KeepsOrderEndsWithItsSendersAndDropsWithoutReceiver) {
    run_async([]() -> Task<void> {
        auto [tx, rx] = Channel<int>::make();
        auto ex = co_await asio::this_coro::executor;
        // Keeps the channel open after the producer below has ended and destroyed its own sender.
        auto tx2 = tx;
        // The lambda itself is handed over, not its result, so co_spawn keeps the closure with the
        // moved-in sender alive while the coroutine runs.
        asio::co_spawn(ex, [tx = std::move(tx)]() -> Task<void> {
            for (int i = 0; i < 1000; ++i) {
                tx.send(i);
                // Yields after 0, 100, 200 and so on up to 900, so the receiver meets both queued
                // bursts and an empty channel.
                if (i % 100 == 0) co_await sleep_for(0ms);
            }
        }, asio::detached);
        std::vector<int> got;
        while (got.size() < 1000) {
            auto item = co_await rx.receive();
            // An empty result means the channel ended early; leaving the loop lets the comparison
            // below report the missing items.
            if (!item) break;
            got.push_back(*item);
        }
        // One sender copy is still held: the deadline ends the wait, not the end of the channel.
        auto t0 = Clock::now();
        auto idle = co_await rx.receive_until(Clock::now() + 20ms);
        EXPECT_TRUE(idle.timed_out && !idle.item);
        EXPECT_GE(Clock::now() - t0, 20ms);
        std::vector<int> want(1000);
        for (int i = 0; i < 1000; ++i) want[i] = i;
        EXPECT_EQ(got, want);
        { auto last = std::move(tx2); }
        // The last sender is gone and the queue is drained, so the receive ends with no item
        // instead of waiting.
        auto end = co_await rx.receive();
        EXPECT_FALSE(end.has_value());

        auto [tx3, rx3] = Channel<std::string>::make();
        EXPECT_TRUE(tx3.send("kept"));
        { auto gone = std::move(rx3); }
        EXPECT_FALSE(tx3.send("dropped"));
    });
}

TEST(Channel, ACancelledReceiveLeavesTheItemQueued) {
    // What an awaitable operator does to the losing side: the cancellation comes, and an item arrives
    // before the cancelled receive runs again. The item must not go to the receive that is given up.
    run_async([]() -> Task<void> {
        auto [tx, rx] = Channel<int>::make();
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal stop;
        bool ended = false, cancelled = false;
        asio::co_spawn(ex, rx.receive(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, std::optional<int>) {
            ended = true;
            cancelled = e != nullptr;
        }));
        co_await sleep_for(2ms);  // the receive is parked
        // Nothing suspends between the cancellation and the send, so the item is queued before the
        // cancelled receive can resume.
        stop.emit(asio::cancellation_type::terminal);
        tx.send(5);
        EXPECT_TRUE(co_await eventually([&] { return ended; }));
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(rx.try_receive(), std::optional<int>(5));
    });
}

TEST(IsCancellation, OursAndTheRuntimesStopsButNoOtherError) {
    asio::io_context io;
    // The expiry is an hour away, so the wait can end only through the cancel, and the run
    // delivers its code before the table below reads it.
    asio::steady_timer timer(io, std::chrono::hours(1));
    std::error_code cancelled_wait;
    timer.async_wait([&](std::error_code ec) { cancelled_wait = ec; });
    timer.cancel();
    io.run();
    struct Case {
        char const* name;
        std::error_code code;
        bool stop;
    };
    // The first code has the generic category and asio's aborted code the system one, so comparing
    // against a single code would miss one of them.
    Case const cases[] = {
        {"ours", std::make_error_code(std::errc::operation_canceled), true},
        {"a cancelled wait of the runtime", cancelled_wait, true},
        {"the runtime's aborted", asio::error::operation_aborted, true},
        {"a time limit", std::make_error_code(std::errc::timed_out), false},
        {"an end of stream", asio::error::eof, false},
        {"no error", {}, false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_cancellation(c.code), c.stop) << c.name;
}

TEST(Notifier, WakesEveryRegisteredWaiterButKeepsNothingForLaterOnes) {
    run_async([]() -> Task<void> {
        Notifier n;
        auto ex = co_await asio::this_coro::executor;
        int woken = 0, listening = 0;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&]() -> Task<void> {
                auto reg = co_await n.listen();
                // Counted after registering: a notification is not kept for later listeners, so
                // the test must not notify before all three are registered.
                ++listening;
                if (co_await reg.wait_until(Clock::now() + 1s)) ++woken;
            }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return listening == 3; }));
        n.notify_all();
        EXPECT_TRUE(co_await eventually([&] { return woken == 3; }));
        // Registered after the notification, so this wait has to run to its deadline and report
        // false.
        auto late = co_await n.listen();
        auto t0 = Clock::now();
        EXPECT_FALSE(co_await late.wait_until(Clock::now() + 20ms));
        EXPECT_GE(Clock::now() - t0, 20ms);
    });
}

TEST(Latch, ReleasesPresentAndLaterWaiters) {
    run_async([]() -> Task<void> {
        auto latch = std::make_shared<Latch>();
        auto ex = co_await asio::this_coro::executor;
        bool before = false;
        asio::co_spawn(ex, [&, latch]() -> Task<void> { before = co_await latch->wait_until(); }, asio::detached);
        // Shows that an unset latch times out, and gives the waiter above time to park before the
        // set.
        EXPECT_FALSE(co_await latch->wait_until(Clock::now() + 5ms));
        latch->set();
        EXPECT_TRUE(co_await eventually([&] { return before; }));
        // The deadline has already come, yet a set latch still answers true.
        EXPECT_TRUE(co_await latch->wait_until(Clock::now()));
    });
}

// A callback waits without holding its executor's work: a reader that arms one for good still lets
// its runtime's run() end. It runs on that executor, not on the setting thread, and once.
TEST(Latch, OnSetPostsItsCallbackOnceSetAndKeepsNoWorkUntilThen) {
    asio::io_context io;
    Latch latch;
    std::vector<std::string> ran;
    latch.on_set(io.get_executor(), [&] { ran.push_back("before the set"); });
    io.run_for(30s);
    EXPECT_TRUE(io.stopped());  // nothing outstanding: run() came back at once
    std::thread([&] { latch.set(); }).join();
    // The callback was posted to the context, which is not running, so setting from another thread
    // has not run it.
    EXPECT_TRUE(ran.empty());
    latch.on_set(io.get_executor(), [&] { ran.push_back("after the set"); });
    // A second set must not post either callback again; the final comparison would show the
    // duplicates.
    latch.set();
    // The first run ended for lack of work and left the context stopped; without a restart the
    // next run would return at once.
    io.restart();
    io.run_for(30s);
    EXPECT_EQ(ran, (std::vector<std::string>{"before the set", "after the set"}));
}

TEST(RunBlocking, ResumesTheCallerWithTheResult) {
    // Declared outside the run so that the pool outlives the coroutine waiting on it.
    asio::thread_pool pool(2);
    run_async([&]() -> Task<void> {
        // The job reports the pool thread's id, and the comparison after it runs in the resumed
        // caller, so differing ids show that the caller did not continue on the pool.
        auto id = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
        EXPECT_TRUE(id != std::this_thread::get_id());
        EXPECT_EQ(co_await run_blocking(pool, [] { return std::string("done"); }), "done");
    });
}

}  // namespace
}  // namespace palvenor::agent
