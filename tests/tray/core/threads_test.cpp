// ctest-label: tray
#include "tray/core/threads.h"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "test_support/paired_home.h"
#include "test_support/runner_options.h"
#include "test_support/tray_app.h"
#include "tray/core/settings.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the tray loop with a short pass until the hooks stop it, and waits for it to end.
void run_tray_loop(AppState& state, TrayHooks const& hooks, TrayView const& first, std::stop_source& stop) {
    // The loop borrows everything by reference, which holds because the join comes before the
    // return. Hooks that never ask for the stop would leave that join waiting for good, unless the
    // state says the app is exiting.
    std::thread loop([&] { tray_loop(state, hooks, first, stop.get_token(), 5ms); });
    loop.join();
}

// Gives each test its own app home and a fake workspace for the runners to talk to. A test that
// starts runners must stop them and wait for their end before it returns, since they use both.
class TrayLoop : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so it is set anew before each test and points
    // into that test's own temporary folder.
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (app.tmp.path() / "agent-host").c_str(), 1);
        ::unsetenv("PALVENOR_HELPER_SERVICE");
        ws.set_poll_hold(100ms);
    }
    helper::RunnerSetOptions options() {
        helper::RunnerSetOptions o;
        o.runner = test::fast_runner_options();
        // Answers for the machine, so that a service installed there does not change the outcome.
        o.service_installed = [] { return false; };
        return o;
    }
    // Polls without waiting: a wait of 0s merely asks whether a runner's future is ready. The lock
    // is let go between polls, and a set without runners counts as ended.
    static bool all_ended(helper::RunnerSet& set) {
        std::lock_guard lock(set.runners_lock);
        for (auto& [folder, handle] : set.runners)
            if (handle.thread.wait_for(0s) != std::future_status::ready) return false;
        return true;
    }

    test::TrayApp app;
    fakes::FakeWorkspace ws;
};

TEST_F(TrayLoop, StartsTheRunnersUnlessPausedIsTrue) {
    auto const secret = std::string("loop-secret");
    auto const folder = test::write_pairing(app.home, ws.address(), ws.add_helper(secret), secret);
    struct Case {
        char const* settings;
        bool started;
    };
    Case const cases[] = {
        {R"({"paused":true})", false},
        {R"({"paused":"true"})", true},
        {R"({"paused":1})", true},
        {"not json", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.settings);
        // A new context per case, so that a runner started by the case before cannot count as
        // started here.
        app.state.run = helper::new_run_context(app.home, helper::ServeMode::all, std::nullopt, options());
        test::write_text(app.home / "app.json", c.settings);
        std::stop_source stop;
        // A plain int will do, though the loop's thread raises it: it is read after
        // run_tray_loop() has joined that thread.
        int passes = 0;
        TrayHooks const hooks{
            .tray_view = [&] {
                stop.request_stop();   // after the pass's start of the runners
                return TrayView{};
            },
            .apply_tray_view = [](TrayView const&) {},
            .launch_newer_version = [&] { ++passes; },
        };
        run_tray_loop(app.state, hooks, TrayView{}, stop);
        // The stop was asked for in the middle of the first pass; that pass is finished and no
        // second one begins.
        EXPECT_EQ(passes, 1);
        EXPECT_EQ(helper::runner_is_active(*app.state.run, folder), c.started);
        helper::stop_all_runners(*app.state.run);
        // stop_all_runners() does not mean that they have ended yet, so their end is waited for
        // before the next case replaces the context.
        ASSERT_TRUE(test::eventually([&] { return all_ended(*app.state.run); }));
    }

    // The command's start goes by the same rule.
    app.state.run = helper::new_run_context(app.home, helper::ServeMode::all, std::nullopt, options());
    // Takes the place of the "not json" left by the last case. The same context is then used for
    // both halves: no runner while paused, one after the flag is cleared.
    ASSERT_TRUE(save_paused(app.state, true));
    start_unless_paused(app.state);
    EXPECT_FALSE(helper::runner_is_active(*app.state.run, folder));
    ASSERT_TRUE(save_paused(app.state, false));
    start_unless_paused(app.state);
    EXPECT_TRUE(helper::runner_is_active(*app.state.run, folder));
    helper::stop_all_runners(*app.state.run);
    ASSERT_TRUE(test::eventually([&] { return all_ended(*app.state.run); }));
}

TEST_F(TrayLoop, AppliesAViewOnlyWhenItChanged) {
    TrayView const first{.paired = true,
                         .lines = {"Online as Desk"},
                         .headline = "Online as Desk",
                         .update_action = TrayAction{"update_check", "Check for updates", true}};
    auto changed_line = first;
    changed_line.lines = {"Cannot reach the workspace"};
    auto changed_flag = changed_line;
    changed_flag.update_action->enabled = false;
    // The loop starts out with first as the view on show, so the six views lead to three updates:
    // changed_line, changed_flag, and first again. That last one shows that a view is compared
    // with the one applied before it, not with the one at the start. changed_flag differs in
    // nothing but the action's enabled flag.
    std::vector<TrayView> const script{first, changed_line, changed_line, changed_flag, changed_flag, first};

    std::stop_source stop;
    std::size_t next = 0;
    std::vector<TrayView> applied;
    TrayHooks const hooks{
        .tray_view = [&] {
            // Asks for the stop while handing out the last view (next is 5 of 6), which this pass
            // still applies. One pass more would make at() throw in the loop's thread.
            if (next + 1 == script.size()) stop.request_stop();
            return script.at(next++);
        },
        .apply_tray_view = [&](TrayView const& v) { applied.push_back(v); },
        .launch_newer_version = [] {},
    };
    run_tray_loop(app.state, hooks, first, stop);
    EXPECT_EQ(next, script.size());
    EXPECT_EQ(applied, (std::vector<TrayView>{changed_line, changed_flag, first}));
}

TEST_F(TrayLoop, EndsWithoutAnotherPassOnceTheAppExits) {
    std::atomic<int> passes{0};
    std::stop_source stop;
    TrayHooks hooks{
        .tray_view = [&] {
            ++passes;
            return TrayView{};
        },
        .apply_tray_view = [](TrayView const&) {},
        .launch_newer_version = [&] { ++passes; },
    };
    // Set before the thread starts, so the loop must see it ahead of its first pass.
    app.state.exiting = true;
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        tray_loop(app.state, hooks, TrayView{}, stop.get_token(), 5ms);
        ended = true;
    });
    // The result is kept before the stop is requested, since afterwards the loop would end in
    // either case. The stop is there so that a loop which missed the flag fails the test instead
    // of blocking the join.
    bool const by_itself = test::eventually([&] { return ended.load(); });
    stop.request_stop();
    loop.join();
    EXPECT_TRUE(by_itself);
    EXPECT_EQ(passes, 0);
}

TEST(ContextThread, RunsWithItsStackAndName) {
    std::string name;
    std::size_t stack = 0;
    // The job runs on another thread but writes to locals here, so the call must not return before
    // the job has ended.
    ASSERT_TRUE(on_context_thread([&] {
        char text[64] = {};
        if (::pthread_getname_np(::pthread_self(), text, sizeof text) == 0) name = text;
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, not the defaults; on success they must be
        // destroyed again.
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &stack);
            ::pthread_attr_destroy(&attr);
        }
    }));
    EXPECT_EQ(name, "make-context");
    // 8 * 1024 * 1024 bytes, that is 8 MiB.
    EXPECT_EQ(stack, 8'388'608u);

    // An exception that left a thread's function would end the whole process, so it has to come
    // back as an error value with its text at the end.
    auto const failed = on_context_thread([] { throw std::runtime_error("out of tables"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the generated context failed during creation: out of tables");

    auto const context = build_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->package.version, "0.2.27");
    EXPECT_TRUE(context->window_icon);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
