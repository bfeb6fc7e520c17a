// ctest-label: tray
#include "tray/core/runtime.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "test_support/paired_home.h"
#include "test_support/run_async.h"
#include "tray/serve/headless.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

// The pool threads that ran a job so far.
struct SeenThreads {
    std::mutex lock;
    std::set<std::thread::id> ids;
    void add() {
        std::lock_guard hold(lock);
        ids.insert(std::this_thread::get_id());
    }
    bool has(std::thread::id id) {
        std::lock_guard hold(lock);
        return ids.contains(id);
    }
};

Task<int> wait_in_dialog(Runtime& runtime, HeadlessShell& shell, SeenThreads& seen) {
    auto picked = co_await run_blocking(runtime, [&shell, &seen] {
        seen.add();
        return shell.pick_folder("Pick a folder", "/");
    });
    co_return picked ? 1 : 0;
}

TEST(Runtime, OpenDialogsHoldUpNoOtherBlockingJob) {
    HeadlessShell shell;
    std::atomic<int> ended{0};
    {
        SeenThreads seen;
        Runtime runtime;   // after what its jobs use: its threads end first
        shell.hold_dialogs();
        shell.answer_dialogs("/home/someone");
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(runtime.io(), wait_in_dialog(runtime, shell, seen), [&](std::exception_ptr, int picked) {
                ended += picked;
            });
        ASSERT_TRUE(shell.wait_for([](HeadlessShell const& s) { return s.open_dialogs() == 3; }));
        // The pool has grown past the held jobs: one more runs at once, on a thread of its own.
        auto const fourth = test::run_on_runtime(runtime.io(), run_blocking(runtime, [&seen] {
            auto const id = std::this_thread::get_id();
            bool const own = !seen.has(id);
            seen.add();
            return own;
        }));
        EXPECT_TRUE(fourth);
        EXPECT_EQ(ended.load(), 0);
        shell.release_dialogs();
        ASSERT_TRUE(test::eventually([&] { return ended.load() == 3; }));
        // Idle threads take the next jobs instead of new ones.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(test::run_on_runtime(runtime.io(), run_blocking(runtime, [&seen] {
                return seen.has(std::this_thread::get_id());
            })));
    }
}

TEST(Runtime, AnExceptionOutOfAJobReachesItsCaller) {
    Runtime runtime;
    try {
        test::run_on_runtime(runtime.io(), run_blocking(runtime, []() -> int { throw std::runtime_error("no disk"); }));
        FAIL() << "the job's exception was lost";
    } catch (std::runtime_error const&) {
        EXPECT_EQ(background_stop_text(std::current_exception()), "The background work stopped: no disk");
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
