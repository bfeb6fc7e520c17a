// ctest-label: tools
// A new user links Codex with `palvenor-helper agents link codex` on a computer without npm or npx:
// the link brings the Node.js runtime (the distribution stand-in) and the adapter (real npm, the
// registry stand-in) into "<helper home>/agents", the folder the agent host runs in, whose agent
// state then starts that installed adapter. When npm fails, the person reads one sentence and the way
// past it (an adapter of their own on PATH), and the helper's log holds what npm said; an adapter slow
// to start is said to be awaited.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "test_support/helper_process.h"
#include "test_support/node_dist.h"
#include "test_support/npm_registry.h"
#include "test_support/run_async.h"
#include "test_support/running_program.h"
#include "test_support/sdk_agent.h"
#include "test_support/temp_dir.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AgentsLink, ANewUserWithoutNpmGetsTheRuntimeAndTheAdapterTheHostThenRuns) {
    test::TempDir home;
    auto const bin = home.path() / "bin";
    auto const agents = home.path() / "agents";
    test::write_signed_in_tool(bin / "codex");
    test::NodeDist dist(home.path() / "dist");
    dist.serve_for(agents);
    test::NpmRegistry registry(home.path());
    test::NpmRegistryEnv npm_env(registry, home.path());
    auto const real_npm = platform::find_program("npm", std::string("/usr/local/bin:/usr/bin:/bin"));
    ASSERT_TRUE(real_npm);
    auto const record = home.path() / "codex-npm.record";
    registry.publish_sdk_agent("@agentclientprotocol/codex-acp", "2.8.0", "codex-acp",
                               {{"ACP_TEST_AS", "codex-npm"}, {"ACP_TEST_RECORD", record.string()}}, *real_npm);
    // Nothing but the tool's own command on the search path: no node, npm or npx.
    test::HelperEnv const env{.home = home.path(), .extra = {{"PATH", bin.string()}}};

    auto const linked = test::run_helper({"agents", "link", "codex"}, env, 240s);
    EXPECT_EQ(linked.status.code, 0) << linked.err;
    EXPECT_EQ(test::without_start_wait(linked.out),
              "Checking it is signed in...\n"
              "Getting the Node.js it runs on (about 36 MB, once)...\n"
              "Installing its agent adapter (about 118 MB, once)...\n"
              "Starting its agent adapter...\n"
              "Linked. Your agents can run with it here.\n");
    auto const installed = agent::installed_adapter_bin(agents, "codex", "@agentclientprotocol/codex-acp@2.8.0");
    ASSERT_TRUE(installed);

    // The agent host's state on the same folder: the installed adapter, not npx (which the runtime
    // brought as well), runs for Codex.
    test::ScopedEnv path("PATH", bin.c_str());
    asio::io_context io;
    auto [events, unread] = agent::AgentEvents::make();
    auto state = agent::new_agent_state(agents, events);
    ASSERT_EQ(agent::runtime_bin_dir(), agent::installed_node(agents).value() / "bin");
    auto const plan = agent::prepare_launch(*state, agent::AgentSpec{"codex", "", ""});
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->command.program, *installed);
    EXPECT_TRUE(plan->command.args.empty());
    auto const started = test::run_async(io, agent::ensure_brand_adapter(*state, "codex"), 60s);
    ASSERT_TRUE(started) << started.error().text;
    test::run_async(io, [](agent::AgentStateHandle s) -> agent::Task<int> {
        co_await agent::stop_all_adapters(*s);
        co_return 0;
    }(state), 60s);
    auto const starts = test::read_text(record);
    EXPECT_NE(starts.find("\"initialize\""), std::string::npos) << starts;

    // Linked again: everything is there, nothing is downloaded.
    auto const again = test::run_helper({"agents", "link", "codex"}, env, 120s);
    EXPECT_EQ(test::without_start_wait(again.out),
              "Checking it is signed in...\nStarting its agent adapter...\nLinked. Your agents can run with it here.\n")
        << again.err;
    EXPECT_EQ(dist.archive_requests(), 1);
}

// Every path under `root`, relative to it, sorted.
std::vector<std::string> tree(fs::path const& root) {
    std::vector<std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// npm's failures, real npm doing the install: one sentence each on standard error, npm's whole output
// in the helper's log, and nothing of the attempt left in the home but that log (no lock file, no
// adapter folder, no empty folder) and no link.
TEST(AgentsLink, EachNpmFailureIsOneSentenceAndNpmsOutputGoesToTheLog) {
    auto const real_npm = platform::find_program("npm", std::string("/usr/local/bin:/usr/bin:/bin"));
    ASSERT_TRUE(real_npm);
    enum class Registry { WithoutTheVersion, Refusing, WithoutThePackage };
    struct Case {
        char const* name;
        Registry registry;
        char const* sentence;  // "{log}": the helper's log
        char const* logged;    // one of npm's lines in the log
    };
    Case const cases[] = {
        {"the registry lacks the pinned version", Registry::WithoutTheVersion,
         "npm has no version 2.8.0 of @agentclientprotocol/codex-acp",
         "npm error notarget No matching version found for @agentclientprotocol/codex-acp@2.8.0."},
        {"the registry's port refuses connections", Registry::Refusing,
         "could not reach the npm registry: connection refused", "npm error code ECONNREFUSED"},
        {"the registry lacks the package", Registry::WithoutThePackage,
         "npm could not install @agentclientprotocol/codex-acp@2.8.0: see {log}", "npm error code E404"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto const home = dir.path() / "home";
        auto const bin = dir.path() / "bin";
        test::write_signed_in_tool(bin / "codex");
        for (auto const* tool : {"node", "npm"}) {
            auto const real = platform::find_program(tool, std::string("/usr/local/bin:/usr/bin:/bin"));
            ASSERT_TRUE(real) << tool;
            fs::create_symlink(*real, bin / tool);
        }
        test::RefusingPort refusing;
        std::optional<test::NpmRegistry> registry;
        if (c.registry != Registry::Refusing) registry.emplace(dir.path() / "registry");
        if (c.registry == Registry::WithoutTheVersion)
            registry->publish_sdk_agent("@agentclientprotocol/codex-acp", "2.7.0", "codex-acp", {}, *real_npm);
        test::NpmRegistryEnv npm_env(registry ? registry->base() : refusing.base(), dir.path());
        test::HelperEnv const env{.home = home, .extra = {{"PATH", bin.string()}}};

        auto const linked = test::run_helper({"agents", "link", "codex"}, env, 240s);
        EXPECT_EQ(linked.status.code, 1);
        EXPECT_EQ(linked.out, "Checking it is signed in...\nInstalling its agent adapter (about 118 MB, once)...\n");
        auto const log_path = home / "helper.log";
        EXPECT_EQ(linked.err, "The Codex agent adapter could not be installed: " +
                                  fmt::format(fmt::runtime(c.sentence), fmt::arg("log", log_path.string())) +
                                  "\nTo use an adapter of your own, put codex-acp on PATH (for example: npm install -g "
                                  "@agentclientprotocol/codex-acp), then link again.\n");
        auto const log = test::read_text(log_path);
        EXPECT_NE(log.find("Agents: [palvenor agent] npm could not install @agentclientprotocol/codex-acp@2.8.0 (exit code "
                           "1); what it wrote:\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string("Agents: [palvenor npm] ") + c.logged + "\n"), std::string::npos) << log;
        EXPECT_EQ(tree(home), std::vector<std::string>{"helper.log"});
        if (c.registry != Registry::WithoutTheVersion) continue;
        // The way past it: an adapter of one's own on PATH, and the link goes through.
        test::write_sdk_agent_shim(bin / "codex-acp");
        auto const own = test::run_helper({"agents", "link", "codex"}, env, 240s);
        EXPECT_EQ(own.status.code, 0) << own.err;
        EXPECT_TRUE(own.out.ends_with("Linked. Your agents can run with it here.\n")) << own.out;
    }
}

// An adapter still starting after the setup's 10 s notice is said to be awaited, once; it answers once
// the test has read that, and the link goes on.
TEST(AgentsLink, AnAdapterSlowToStartIsSaidToBeAwaitedOnce) {
    test::TempDir home;
    auto const bin = home.path() / "bin";
    auto const gate = home.path() / "answer-now";
    test::write_signed_in_tool(bin / "codex");
    test::write_sdk_agent_shim(bin / "codex-acp", "export ACP_TEST_INIT_MODE='gate:" + gate.string() + "'\n");
    test::HelperEnv const env{.home = home.path(), .extra = {{"PATH", bin.string()}}};
    test::RunningProgram link(
        platform::ProcessOptions{.argv = {test::helper_program().string(), "agents", "link", "codex"}, .env = env.entries()});
    ASSERT_TRUE(link.wait_for_output("still waiting for the Codex agent adapter to start...\n", 120s)) << link.output();
    test::write_file(gate, "");
    auto const ended = link.wait(120s);
    ASSERT_TRUE(ended) << link.output();
    EXPECT_EQ(ended->code, 0) << link.output();
    EXPECT_EQ(link.output(),
              "Checking it is signed in...\n"
              "Starting its agent adapter...\n"
              "still waiting for the Codex agent adapter to start...\n"
              "Linked. Your agents can run with it here.\n");
}

}  // namespace PALVENOR_TEST_UNIT
