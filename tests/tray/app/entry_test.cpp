// ctest-label: shell
#include "tray/app/entry.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/records.h"
#include "fakes/workspace.h"
#include "helper/src/actions/action_env.h"
#include "helper/src/actions/python_package.h"
#include "helper/src/actions/scripts.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/agents/lock.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/registries.h"
#include "test_support/own_process.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/real_python.h"
#include "test_support/sdk_agent.h"
#include "test_support/tray_rig.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_paired(fs::path const& home, std::string const& address) {
    auto const folder = helper::workspace_dir(home, address).dir;
    json::Value config{{"workspace", address}, {"helper_id", "h1"}, {"name", "Test computer"},
                       {"mode", "personal"}, {"secret_store", "file"}};
    test::write_text(folder / "config.json", config.dump());
    test::write_text(folder / "secret", "s1");
}

// Each app's end stops the process's jobs for good: the tests of whole apps run in processes of their own.
TEST(AppMain, TheFirstArgumentAndThePairingsDecideWhetherTheWindowStartsHidden) {
    if (!test::in_own_process()) return test::run_in_own_process();
    struct Case {
        char const* name;
        std::vector<std::string> words;
        char const* home;   // "paired", "old" (the single-workspace layout) or "empty"
        bool visible;
    };
    Case const cases[] = {
        {"no words", {"palvenor-helper"}, "paired", true},
        {"hidden, unpaired", {"palvenor-helper", "--hidden"}, "empty", true},
        {"hidden, paired", {"palvenor-helper", "--hidden"}, "paired", false},
        {"hidden, old layout", {"palvenor-helper", "--hidden"}, "old", false},
        {"hidden second", {"palvenor-helper", "x", "--hidden"}, "paired", true},
        {"hidden in capitals", {"palvenor-helper", "--Hidden"}, "paired", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TrayRig rig;   // the options and update steps of the tests
        auto const home = rig.t.tmp.path() / "app-home";
        fs::create_directories(home);
        test::write_text(home / "app.json", R"({"paused":true})");   // no runner needed here
        if (std::string_view(c.home) == "paired") write_paired(home, "https://a.example");
        if (std::string_view(c.home) == "old")
            test::write_text(home / "config.json", R"({"workspace":"https://old.example","helper_id":"h-1","secret_store":"file"})");
        ::setenv("PALVENOR_HELPER_HOME", home.c_str(), 1);
        HeadlessShell shell;
        auto ended = std::async(std::launch::async, [&] { return app_main(c.words, shell, rig.t.state.options); });
        ASSERT_TRUE(shell.wait_for([](auto const& s) { return s.running(); }, 60s));
        auto const made = shell.records("create_main");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].detail["visible"], c.visible);
        // A later start shows the window, however this one started.
        shell.second_launch({"palvenor-helper"});
        EXPECT_TRUE(shell.main_visible());
        // The shell's own wish to end is refused; only an exit with a code ends the app.
        EXPECT_FALSE(shell.request_exit());
        EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
        shell.click("quit");
        ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(ended.get(), 0);
        stop_tray_thread();
        ::unsetenv("PALVENOR_HELPER_HOME");
    }
}

// The action of the quit test: it reports the pid of a child it starts, then waits with it.
constexpr char kWaitingAction[] = R"(
import subprocess, time
from palvenor import action

@action
def work(run):
    child = subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    run.progress(0, str(child.pid))
    time.sleep(60)
)";

pid_t read_pid(fs::path const& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(AppMain, QuitStopsTheRunnersAndTheJobsEndsTheAdapterAndReleasesThisProcesssLocks) {
    if (!test::in_own_process()) return test::run_in_own_process();
    test::TrayRig rig(300ms);  // the tray thread starts the runners at its first pass

    fakes::FakeWorkspace ws;
    fakes::RecordsApi records;
    records.mount(ws.server());
    ws.set_session_minter([&](std::string const&) {
        return json::Value{{"token", records.mint_token("user-1", 3600s)}, {"user", "user-1"}};
    });
    ws.set_poll_hold(200ms);
    auto const home = rig.t.tmp.path() / "app-home";
    auto const agent_home = rig.t.tmp.path() / "agent-host";
    fs::create_directories(agent_home);
    ::setenv("PALVENOR_HELPER_HOME", home.c_str(), 1);
    ::setenv("PALVENOR_AGENT_HOST_HOME", agent_home.c_str(), 1);
    // Python itself, not a launcher script in front of it.
    ASSERT_TRUE(helper::save_computer(home, helper::Computer{.python = {test::real_python()}}));
    auto const helper_id = ws.add_helper("quit-secret");
    auto const folder = test::write_pairing(home, ws.address(), helper_id, "quit-secret");
    ws.set_helper_agents(helper_id, true);
    // Codex linked, its adapter the SDK test agent recording its pid.
    auto const bin = rig.t.tmp.path() / "bin";
    auto const adapter_pids = rig.t.tmp.path() / "adapter.pids";
    test::write_sdk_agent_shim(bin / "codex-acp", fmt::format("echo $$ >> '{}'\n", adapter_pids.string()));
    test::write_signed_in_tool(bin / "codex");
    ASSERT_TRUE(helper::change_agents_config(home, [&](helper::AgentsConfig& c) {
        c.linked.codex = true;
        c.programs.codex_acp = (bin / "codex-acp").string();
        c.programs.codex_cli = (bin / "codex").string();
        for (auto* program : {&c.programs.claude_code, &c.programs.cursor_cli, &c.programs.grok_cli})
            *program = (bin / "none").string();
    }));
    // Another process's agents lock, which stays.
    auto const theirs = helper::agents_lock_path(agent_home, "https://theirs.example");
    test::write_text(theirs, helper::holder_text({.app = "run", .pid = 1, .at = helper::unix_now()}));
    test::write_text(folder / "actions" / "wait.py", kWaitingAction);
    // Four jobs at once, as many as the runner takes.
    std::vector<std::string> const jobs = {"j1", "j2", "j3", "j4"};
    for (auto const& id : jobs) ws.add_job({{"id", id}, {"title", "Wait"}, {"action", "work"}});

    HeadlessShell shell;
    auto options = rig.t.state.options;
    options.runners.runner.agents = std::make_shared<helper::SupervisorLimits const>(helper::short_supervisor_limits());
    auto ended = std::async(std::launch::async, [&] { return app_main({"palvenor-helper"}, shell, options); });
    // A failed check before the quit still ends the app, so the test does not wait on it for ever.
    struct QuitOnFailure {
        HeadlessShell& shell;
        ~QuitOnFailure() {
            if (::testing::Test::HasFatalFailure()) shell.click("quit");
        }
    } quit_on_failure{shell};
    ASSERT_TRUE(test::eventually([&] {
        return std::ranges::all_of(jobs, [&](std::string const& id) { return !ws.job_progress(id).empty(); });
    })) << test::read_text(home / "helper.log");
    std::vector<pid_t> children;
    for (auto const& id : jobs)
        children.push_back(std::stoi(ws.job_progress(id)[0]["message"].get<std::string>()));
    auto const actions = helper::running_action_pids();
    ASSERT_EQ(actions.size(), jobs.size());
    ASSERT_TRUE(test::eventually([&] { return read_pid(adapter_pids) > 0; }))
        << test::read_text(home / "helper.log");
    pid_t const adapter = read_pid(adapter_pids);
    auto const ours = helper::agents_lock_path(agent_home, ws.address());
    ASSERT_EQ(helper::read_agents_lock(agent_home, ws.address()).value().pid,
              static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(test::status_state(folder), "online");

    // A second action, run here straight, to start once the exit began.
    auto const setup = helper::ActionsSetup{.actions_folder = folder / "actions",
                                            .package_folder = helper::install_python_package(home).value(),
                                            .python = {test::real_python()}};
    auto const env = helper::manifest_env(setup, {});
    helper::ActionScan scan;
    scan.files["work"] = helper::ActionFile{"wait.py", ""};
    auto late_reporter = [](std::optional<double>, std::string const&) { return true; };

    shell.click("quit");
    // The first kill: the actions and their children end at once.
    for (auto const pid : actions) EXPECT_TRUE(test::process_ended(pid));
    for (auto const pid : children) EXPECT_TRUE(test::process_ended(pid));
    auto late = std::async(std::launch::async, [&] {
        return helper::run_python_action(setup, scan, json::Value{{"action", "work"}}, env, late_reporter,
                                         nullptr);
    });
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    // No action starts once the exit began, and each killed action's job is finished before the app
    // ends, saying that the helper stopped.
    bool const late_ended = late.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(late_ended) << "an action that started after the first kill outlived the exit";
    if (!late_ended)
        for (auto pid : helper::running_action_pids()) ::killpg(pid, SIGKILL);
    auto const late_result = late.get();
    ASSERT_FALSE(late_result);
    EXPECT_EQ(late_result.error().text, "The helper stopped before the action could run");
    for (auto const& id : jobs) {
        EXPECT_EQ(ws.job_finish(id),
                  (json::Value{{"status", "failed"}, {"error", "The helper stopped before the job ended"}}))
            << id;
        EXPECT_EQ(ws.finish_count(id), 1u) << id;
    }

    EXPECT_EQ(test::status_state(folder), "stopped");
    EXPECT_TRUE(test::process_ended(adapter));
    for (auto const& [workspace, handle] : helper::list_agents_handles()) EXPECT_FALSE(handle.live) << workspace;
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(theirs));

    stop_tray_thread();
    ::unsetenv("PALVENOR_HELPER_HOME");
    ::unsetenv("PALVENOR_AGENT_HOST_HOME");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
