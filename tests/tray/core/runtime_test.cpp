// ctest-label: tray
#include "tray/core/runtime.h"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "test_support/paired_home.h"
#include "test_support/run_async.h"
#include "tray/shell/headless.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

Task<int> wait_in_dialog(Runtime& runtime, HeadlessShell& shell) {
    auto picked = co_await run_blocking(runtime, [&shell] { return shell.pick_folder("Pick a folder", "/"); });
    co_return picked ? 1 : 0;
}

TEST(Runtime, OpenDialogsHoldUpNoOtherBlockingJob) {
    HeadlessShell shell;
    std::atomic<int> ended{0};
    {
        Runtime runtime;
        shell.hold_dialogs();
        shell.answer_dialogs("/home/someone");
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(runtime.io(), wait_in_dialog(runtime, shell), [&](std::exception_ptr, int picked) {
                ended += picked;
            });
        ASSERT_TRUE(shell.wait_for([](HeadlessShell const& s) { return s.open_dialogs() == 3; }));
        // The pool has grown past the held jobs: one more runs at once.
        EXPECT_EQ(test::run_on_runtime(runtime.io(), run_blocking(runtime, [] { return 42; })), 42);
        EXPECT_GE(runtime.pool_threads(), 4u);
        EXPECT_EQ(ended.load(), 0);
        shell.release_dialogs();
        ASSERT_TRUE(test::eventually([&] { return ended.load() == 3; }));
        // Idle threads take the next jobs instead of new ones.
        auto const threads = runtime.pool_threads();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(test::run_on_runtime(runtime.io(), run_blocking(runtime, [i] { return i; })), i);
        EXPECT_EQ(runtime.pool_threads(), threads);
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
