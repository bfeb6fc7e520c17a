// ctest-label: supervisor
// The workspace simulator as a new user meets it: pair with it, link Codex (the SDK test agent),
// turn Run my agents here on, and run: the agents run here.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "helper/src/agents/agent_files.h"
#include "helper/src/agents/lock.h"
#include "helper/src/home/home.h"
#include "helper/src/home/status.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/sdk_agent.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"
#include "test_support/sdk_agent.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path lies in the build tree that the PALVENOR_BINARY_DIR macro names, so the simulator must
// be built before this test runs.
fs::path sim_program() { return fs::path(PALVENOR_BINARY_DIR) / "tests" / "palvenor-workspace-sim"; }

TEST(WorkspaceSim, PairLinkSwitchOnAndRunStartsTheAgents) {
    test::TempDir home;
    test::TempDir agent_home;
    platform::ProcessOptions sim_options;
    sim_options.argv = {sim_program().string(), "--approve", "personal"};
    // Piped because the test learns the simulator's address from its standard output.
    sim_options.out = platform::Stdio::Pipe;
    auto sim = platform::spawn(sim_options).value();
    // The first line is the address.
    std::string address;
    // Reading one byte at a time stops exactly at the line feed. End of file or a read error ends
    // the loop too, and the check below then fails on the empty or cut address.
    for (char c = 0; ::read(sim.stdout_fd(), &c, 1) == 1 && c != '\n';) address += c;
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

    test::HelperEnv env{.home = home.path(),
                        .extra = {{"PALVENOR_AGENT_HOST_HOME", agent_home.path().string()},
                                  {"PALVENOR_HELPER_TEST_PERIODS", "short"},
                                  {"PALVENOR_HELPER_SECRET_STORE", "file"}}};
    auto const paired = test::run_helper({"pair", address, "--no-browser", "--no-run"}, env, 30s);
    ASSERT_EQ(paired.status.code, 0) << paired.err;

    auto const shim = home.path() / "bin" / "codex-acp";
    test::write_sdk_agent_shim(shim);
    test::write_signed_in_tool(home.path() / "bin" / "codex");
    ASSERT_TRUE(helper::change_agents_config(home.path(), [&](helper::AgentsConfig& c) {
        c.programs.codex_acp = shim.string();
        c.programs.codex_cli = (home.path() / "bin" / "codex").string();
    }));
    auto const linked = test::run_helper({"agents", "link", "codex"}, env, 120s);
    ASSERT_EQ(linked.status.code, 0) << linked.out << linked.err;
    EXPECT_TRUE(linked.out.ends_with("Linked. Your agents can run with it here.\n")) << linked.out;
    auto const on = test::run_helper({"agents", "on"}, env);
    ASSERT_EQ(on.status.code, 0) << on.err;

    platform::ProcessOptions run_options;
    run_options.argv = {test::helper_program().string(), "run"};
    run_options.env = env.entries();
    auto run = platform::spawn(run_options).value();
    auto const folder = helper::workspace_dir(home.path(), address).dir;
    // `run` is a process of its own, so its progress is read from the status file. A missing file
    // or one without agents counts as not yet.
    ASSERT_TRUE(test::eventually([&] {
        auto const status = helper::read_status(folder);
        return status && status->agents && status->agents->state == "running";
    }));
    auto const status = test::run_helper({"agents", "status"}, env);
    EXPECT_TRUE(status.out.starts_with(fmt::format("{:<28} running here, 0 task(s) now (device c", address))) << status.out;

    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    // Only once the process has ended are its last status and the removed lock settled enough to
    // check.
    ASSERT_TRUE(run.wait_for(60s));
    EXPECT_EQ(helper::read_status(folder)->state, "stopped");
    EXPECT_FALSE(fs::exists(helper::agents_lock_path(agent_home.path(), address)));
    // The simulator is ended last, so the workspace is still there while `run` shuts down.
    ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
    ASSERT_TRUE(sim.wait_for(60s));
}

}  // namespace PALVENOR_TEST_UNIT
