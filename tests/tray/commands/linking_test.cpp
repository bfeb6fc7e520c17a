// ctest-label: tray
// Linking tools from the window with the SDK test agent as the adapters: the name check, the stages
// as events before the answer, two links at once, unlinking, and the configuration a link runs with.
#include "tray/commands/linking.h"

#include <future>

#include <gtest/gtest.h>

#include "helper/src/agents/agent_files.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/sdk_agent.h"
#include "test_support/tray_commands.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using json::Value;

// Links and unlinks coding tools through the dispatched commands, with small scripts in place of
// the real programs. A test that links calls tools() first: it writes the scripts, saves an agents
// configuration in the app's home and returns it as the base for the expected result. The commands
// then run, and the test reads their events and answers from the shell's records and loads the
// configuration again to see which flags changed.
class ToolLinking : public ::testing::Test {
protected:
    // The test agent as Codex's and Claude Code's adapter, both tools signed in.
    helper::AgentsConfig tools() {
        auto const bin = app.tmp.path() / "bin";
        test::write_sdk_agent_shim(bin / "codex-acp");
        test::write_sdk_agent_shim(bin / "claude-acp");
        test::write_signed_in_tool(bin / "codex");
        // The script prints the same signed-in answer whatever arguments it is run with.
        test::write_file(bin / "claude", "#!/bin/sh\necho '{\"loggedIn\": true}'\n", true);
        helper::AgentsConfig config;
        // Grok's flag, its program and the permission ceiling belong to neither tool under test.
        // They are set so that comparing the whole configuration later shows when a link or unlink
        // loses a setting that is not its own.
        config.linked.grok = true;
        config.programs.codex_acp = (bin / "codex-acp").string();
        config.programs.claude_acp = (bin / "claude-acp").string();
        config.programs.codex_cli = (bin / "codex").string();
        config.programs.claude_code = (bin / "claude").string();
        config.programs.grok_cli = "/opt/grok";
        config.permission_ceiling = "ask";
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function that returns a configuration.
        EXPECT_TRUE(helper::save_agents_config(app.home, config));
        return config;
    }
    // The shell's records of the emitted events and answers, in order.
    std::vector<ShellRecord> ordered() {
        // Both kinds go into one list in the order they were recorded, which is how a test can
        // tell that a stage came before the answer.
        std::vector<ShellRecord> out;
        for (auto const& r : app.shell.records())
            if (r.what == "emit" || r.what == "answer") out.push_back(r);
        return out;
    }

    test::CommandApp app;
};

TEST_F(ToolLinking, AnUnknownNameIsRefusedWithoutAnEvent) {
    // The name must match exactly: "Claude" is refused although "claude" is a tool, and the empty
    // name gets the same message with nothing in the gap.
    for (std::string const name : {"Claude", ""}) {
        EXPECT_EQ(app.call("tool_link", {{"tool", name}}).error(),
                  (Value{{"code", "unknown_tool"},
                         {"message", "Palvenor does not know a coding tool called " + name + "."}}));
    }
    EXPECT_TRUE(app.shell.records("emit").empty());
    // tools() was not called here, so the file can only exist if the refused command wrote it.
    EXPECT_FALSE(fs::exists(app.home / helper::kAgentsFile));
}

TEST_F(ToolLinking, StagesComeAsEventsBeforeTheAnswer) {
    auto const before = tools();
    // This call does not hand back the answer, so the test waits for its record; the two minutes
    // are only an upper limit.
    app.shell.call(app.app, "tool_link", {{"tool", "codex"}});
    ASSERT_TRUE(app.shell.wait_for([](auto const& s) { return !s.records("answer").empty(); }, std::chrono::minutes(2)));
    std::vector<std::string> seen;
    for (auto const& r : ordered()) {
        // Only neighbouring repeats are folded: checking_auth, starting_adapter, starting_adapter,
        // answer becomes three steps, while a stage that came back later would still show up as a
        // fourth.
        auto step = r.what == "emit" ? r.detail["payload"]["stage"].get<std::string>() : "answer";
        if (seen.empty() || seen.back() != step) seen.push_back(std::move(step));  // a start awaited says so again
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"checking_auth", "starting_adapter", "answer"}));
    EXPECT_EQ(app.shell.records("emit").front().detail,
              (Value{{"event", "agents://link"}, {"payload", {{"tool", "codex"}, {"stage", "checking_auth"}, {"detail", nullptr}}}}));
    EXPECT_EQ(app.shell.records("answer").front().detail, (Value{{"command", "tool_link"}, {"ok", nullptr}}));
    // The expected configuration differs from the saved one in a single flag, so any other change
    // made by linking fails the comparison.
    auto after = before;
    after.linked.codex = true;
    EXPECT_EQ(helper::load_agents_config(app.home), after);
}

TEST_F(ToolLinking, TwoLinksAtOnceKeepTheirEventsAndBothFlags) {
    auto const before = tools();
    // Both links change the same file. If one wrote back a copy it had read before the other
    // saved, the other's flag would be lost, and the final comparison would show it.
    auto codex = std::async(std::launch::async, [&] { return app.call("tool_link", {{"tool", "codex"}}); });
    auto claude = std::async(std::launch::async, [&] { return app.call("tool_link", {{"tool", "claude"}}); });
    EXPECT_EQ(codex.get(), Value(nullptr));
    EXPECT_EQ(claude.get(), Value(nullptr));
    std::map<std::string, std::vector<std::string>> stages;
    // Events of the two links may be mixed in any order, so they are sorted by tool first and
    // repeats are folded within each tool.
    for (auto const& r : app.shell.records("emit")) {
        auto& steps = stages[r.detail["payload"]["tool"]];
        std::string const step = r.detail["payload"]["stage"];
        if (steps.empty() || steps.back() != step) steps.push_back(step);  // a start awaited says so again
    }
    std::vector<std::string> const both{"checking_auth", "starting_adapter"};
    EXPECT_EQ(stages, (std::map<std::string, std::vector<std::string>>{{"claude", both}, {"codex", both}}));
    auto after = before;
    after.linked.codex = after.linked.claude = true;
    EXPECT_EQ(helper::load_agents_config(app.home), after);
}

TEST_F(ToolLinking, UnlinkClearsOneFlagAndRewritesTheFile) {
    auto config = tools();
    config.linked.codex = true;
    // The two extra line ends change the text but not the settings, which makes it visible whether
    // a command wrote the file again.
    test::write_file(app.home / helper::kAgentsFile, helper::agents_config_text(config) + "\n\n");
    // Unlinking answers null even for the spelling that linking refuses. No flag changes, yet the
    // file is rewritten and the extra line ends are gone.
    EXPECT_EQ(app.call("tool_unlink", {{"tool", "Claude"}}), Value(nullptr));
    EXPECT_EQ(test::read_text(app.home / helper::kAgentsFile), helper::agents_config_text(config));
    EXPECT_EQ(app.call("tool_unlink", {{"tool", "codex"}}), Value(nullptr));
    config.linked.codex = false;
    EXPECT_EQ(helper::load_agents_config(app.home), config);
}

TEST(LinkConfig, TheFirstPersonalWorkspaceElseNone) {
    test::CommandApp app;
    EXPECT_EQ(link_config(app.home).workspace, "");
    test::write_pairing(app.home, "http://127.0.0.1:1", "h1", "s1", "shared");
    EXPECT_EQ(link_config(app.home).workspace, "");   // the helper's name is then the computer's
    test::write_pairing(app.home, "http://127.0.0.1:3", "h3", "s3");
    // Port 2 is paired after port 3 and still chosen, so the order of pairing does not decide. The
    // shared pairing on port 1 is passed over because of its mode.
    test::write_pairing(app.home, "http://127.0.0.1:2", "h2", "s2");
    EXPECT_EQ(link_config(app.home).workspace, "http://127.0.0.1:2");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
