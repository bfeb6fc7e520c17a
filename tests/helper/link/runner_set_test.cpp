// ctest-label: link
#include "helper/src/link/runner_set.h"

#include <signal.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/registries.h"
#include "helper/src/link/pairing.h"
#include "helper/src/link/run_command.h"
#include "platform/process.h"
#include "test_support/paired_home.h"
#include "test_support/runner_options.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::status_state;

class RunnerSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (tmp.path() / "agent-host").c_str(), 1);
        ::unsetenv("PALVENOR_HELPER_SERVICE");
        ws.set_poll_hold(100ms);
        options.runner = test::fast_runner_options();
        options.restart_failed = 300ms;
        options.service_installed = [] { return false; };
    }
    fs::path pair(std::string const& mode = "personal") {
        helper_id = ws.add_helper(secret, "Test computer", mode);
        return folder = test::write_pairing(home, ws.address(), helper_id, secret, mode);
    }
    // Whether every runner thread of the set has ended (without reaping them).
    static bool all_ended(RunnerSet& set) {
        std::lock_guard lock(set.runners_lock);
        for (auto& [folder, handle] : set.runners)
            if (handle.thread.wait_for(0s) != std::future_status::ready) return false;
        return true;
    }
    // Passes of the set until `done` holds.
    bool passes_until(RunnerSet& set, std::function<bool()> const& done) {
        return eventually([&] {
            start_runners(set);
            return done();
        });
    }

    test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fakes::FakeWorkspace ws;
    std::string secret = "set-secret";
    std::string helper_id;
    fs::path folder;
    RunnerSetOptions options;
};

TEST_F(RunnerSetTest, PausesAndResumesAWorkspace) {
    pair();
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    EXPECT_EQ(start_runners(*set), 1u);
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    EXPECT_TRUE(runner_is_active(*set, folder));

    pause_workspace(*set, folder);
    pause_workspace(*set, folder);
    EXPECT_FALSE(runner_is_active(*set, folder));
    EXPECT_EQ(status_state(folder), "stopped");
    EXPECT_TRUE(passes_until(*set, [&] { return set->runners.empty(); }));   // reaped, not restarted
    EXPECT_EQ(start_runners(*set), 0u);

    resume_workspace(*set, folder);
    EXPECT_EQ(start_runners(*set), 1u);
    EXPECT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    stop_all_runners(*set);
    EXPECT_EQ(status_state(folder), "stopped");
    EXPECT_TRUE(eventually([&] { return all_ended(*set); }));
}

// A stop cuts short what a runner waits on: its long poll, which the workspace holds open, and its wait
// between tries of a workspace that answers 503. It ends within moments, not a poll or a wait later.
TEST_F(RunnerSetTest, AStopEndsARunnerInItsLongPollOrItsWaitBetweenTriesAtOnce) {
    options.runner.timings.poll_wait_seconds = 25;
    options.runner.timings.first_retry = 60s;
    options.runner.timings.max_retry = 60s;
    auto const next = std::string("/v1/helpers/self/jobs/next");

    pair();
    ws.hold(next, true);
    auto polling = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*polling);
    ASSERT_TRUE(ws.wait_for_requests("GET", next, 1, 60s));
    pause_workspace(*polling, folder);
    EXPECT_TRUE(wait_runner_ended(*polling, folder, 10s));
    EXPECT_EQ(status_state(folder), "stopped");
    ws.hold(next, false);

    ws.script("GET", "/v1/helpers/self", fakes::Scripted::detail(503, "down for a moment"), -1);
    auto waiting = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*waiting);
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "offline"; }));
    stop_all_runners(*waiting);
    EXPECT_TRUE(wait_runner_ended(*waiting, folder, 10s));
    EXPECT_EQ(status_state(folder), "stopped");
}

TEST_F(RunnerSetTest, RestartsTheRunnerOfARepairedWorkspace) {
    pair();
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*set);
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    auto const first = ws.requests("GET", "/v1/helpers/self").size();

    auto const new_secret = std::string("another-secret");
    auto const new_id = ws.add_helper(new_secret, "Test computer", "personal");
    test::write_pairing(home, ws.address(), new_id, new_secret);
    start_runners(*set);   // tells the old runner to stop
    EXPECT_EQ(status_state(folder), "stopped");
    ASSERT_TRUE(passes_until(*set, [&] {
        std::lock_guard lock(set->runners_lock);
        auto it = set->runners.find(folder);
        return it != set->runners.end() && it->second.helper_id == new_id;
    }));
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    auto const selves = ws.requests("GET", "/v1/helpers/self");
    ASSERT_GT(selves.size(), first);
    EXPECT_EQ(selves.back().header("Authorization"), "Helper another-secret");
    stop_all_runners(*set);
    EXPECT_TRUE(eventually([&] { return all_ended(*set); }));
}

TEST_F(RunnerSetTest, TriesAFailedRunnerAgainAfterAPause) {
    // An actions folder that cannot be made: the runner cannot start.
    helper_id = ws.add_helper(secret);
    test::write_text(tmp.path() / "a-file", "x");
    folder = test::write_pairing(home, ws.address(), helper_id, secret, "personal",
                                 json::Value{{"actions", (tmp.path() / "a-file" / "actions").string()}});
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*set);
    ASSERT_TRUE(passes_until(*set, [&] { return set->ended.contains(folder); }));
    EXPECT_EQ(set->ended.at(folder).code, EndCode::failed);
    EXPECT_EQ(status_state(folder), "stopped");
    auto const starts = ws.requests("GET", "/v1/helpers/self").size();
    start_runners(*set);
    EXPECT_EQ(ws.requests("GET", "/v1/helpers/self").size(), starts);   // not at once
    EXPECT_TRUE(eventually([&] {
        start_runners(*set);
        return ws.requests("GET", "/v1/helpers/self").size() > starts;
    }));
    stop_all_runners(*set);
    EXPECT_TRUE(eventually([&] { return all_ended(*set); }));
}

TEST_F(RunnerSetTest, ServesBySelectionAndMode) {
    struct Case {
        ServeMode mode;
        std::string pairing_mode;
        bool installed;
        bool served;
    };
    Case const cases[] = {
        {ServeMode::all, "shared", true, true},
        {ServeMode::only_shared, "personal", false, false},
        {ServeMode::only_shared, "shared", false, true},
        {ServeMode::leave_shared_to_service, "shared", true, false},
        {ServeMode::leave_shared_to_service, "shared", false, true},
        {ServeMode::leave_shared_to_service, "personal", true, true},
    };
    for (auto const& c : cases) {
        auto o = options;
        o.service_installed = [&] { return c.installed; };
        auto set = new_run_context(home, c.mode, std::nullopt, o);
        Config config;
        config.mode = c.pairing_mode;
        EXPECT_EQ(serves_workspace(*set, home / "w", config, {}), c.served) << static_cast<int>(c.mode) << c.pairing_mode;
        EXPECT_FALSE(serves_workspace(*set, home / "w", config, {home / "w"}));
    }
    auto only = new_run_context(home, ServeMode::all, home / "a", options);
    EXPECT_FALSE(serves_workspace(*only, home / "b", Config{}, {}));
}

// The `run` command in this process (without its interrupt handler), ending by itself.
class RunCommand : public RunnerSetTest {
protected:
    std::future<int> run(std::optional<std::string> workspace = std::nullopt) {
        RunCommandOptions o;
        o.set = options;
        o.pass = 30ms;
        o.interrupt_handler = false;
        return std::async(std::launch::async, [this, o, workspace] { return run_command(home, workspace, o); });
    }
};

TEST_F(RunCommand, EndsWithTheCodeOfHowItsRunnersEnded) {
    {   // nothing paired: 2
        testing::internal::CaptureStderr();
        EXPECT_EQ(run().get(), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");
    }
    pair();
    {   // unpaired while it runs: 0
        auto code = run();
        ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
        test::write_pairing(home, ws.address(), "", secret);
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 0);
        EXPECT_EQ(status_state(folder), "stopped");
    }
    test::write_pairing(home, ws.address(), helper_id, secret);
    {   // removed by the workspace: 3
        auto code = run();
        ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
        ws.remove_helper(helper_id);
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 3);
        // Its agents ended with it: no host of theirs is left to take the workspace's requests.
        for (auto const& [workspace, handle] : list_agents_handles())
            EXPECT_FALSE(workspace == ws.address() && handle.live) << workspace;
    }
    pair();
    {   // served by another live process: 4
        auto status = test::status_json(folder);
        status["state"] = "online";
        status["pid"] = 1;
        status["updated"] = unix_now();
        test::write_text(folder / "status.json", status.dump(2));
        testing::internal::CaptureStderr();
        auto code = run();
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 4);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Another helper on this computer already takes jobs from these workspaces: stop it first.\n");
    }
    std::filesystem::remove(folder / "status.json");
    test::write_text(tmp.path() / "a-file", "x");
    test::write_pairing(home, ws.address(), helper_id, secret, "personal",
                        json::Value{{"actions", (tmp.path() / "a-file" / "actions").string()}});
    {   // could not start: 1
        auto code = run();
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 1);
    }
}

TEST_F(RunCommand, APairingFileBrokenWhileItRunsIsSaidOnceAndTheRunGoesOn) {
    pair();
    testing::internal::CaptureStdout();
    auto code = run();
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    // A hand edit of the storage roots with a typo (a missing colon).
    auto const broken = fmt::format(R"({{"workspace": "{}", "helper_id": "{}", "roots": {{"docs" "/srv/docs"}}}})",
                                    ws.address(), helper_id);
    test::write_text(folder / "config.json", broken);
    ws.add_job({{"id", "j1"}, {"title", "Browse"}, {"action", "folders.list"}});
    EXPECT_TRUE(ws.wait_for_finish("j1", 60s));
    ws.add_job({{"id", "j2"}, {"title", "Browse again"}, {"action", "folders.list"}});
    EXPECT_TRUE(ws.wait_for_finish("j2", 60s));
    EXPECT_EQ(status_state(folder), "online");
    EXPECT_EQ(test::read_text(folder / "config.json"), broken);
    // Unpaired: the folder goes, tried again while a status write the run had begun lands in it.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return !fs::exists(folder);
    }));
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    auto const log = testing::internal::GetCapturedStdout();
    auto const said = fmt::format("{} is not valid: expected `:` at line 1 column", (folder / "config.json").string());
    auto const first = log.find(said);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find(". Jobs are taken with the settings read before it changed.", first), std::string::npos) << log;
}

TEST_F(RunCommand, UnpairedWhileItRunsLeavesNoFolder) {
    pair();
    auto code = run();
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    // Unpairing from another command while the run writes its status: the pairing cleared, then its files.
    auto config = load_config(folder);
    ASSERT_TRUE(config);
    config->helper_id.clear();
    ASSERT_TRUE(save_config(folder, *config));
    remove_pairing_files(WorkspaceDir{home, folder});
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(home / "workspaces")) << "the lock the run held stays beside the folder";
}

TEST_F(RunCommand, EndsWith130OnAConsoleInterrupt) {
    pair();
    fakes::FakeWorkspace other;
    other.set_poll_hold(100ms);
    auto other_id = other.add_helper("other-secret");
    auto other_folder = test::write_pairing(home, other.address(), other_id, "other-secret");

    platform::ProcessOptions process_options;
    process_options.argv = {std::string(PALVENOR_BINARY_DIR) + "/tests/palvenor-run-driver", home.string()};
    process_options.env = platform::current_environment();
    process_options.out = platform::Stdio::Null;
    process_options.err = platform::Stdio::Null;
    auto child = platform::spawn(process_options);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online" && status_state(other_folder) == "online"; }));
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 130);
    EXPECT_EQ(status_state(folder), "stopped");
    EXPECT_EQ(status_state(other_folder), "stopped");
}

}  // namespace
}  // namespace palvenor::helper
