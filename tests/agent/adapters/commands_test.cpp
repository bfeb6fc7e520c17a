// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/commands.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/table.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// Checks which program, arguments and environment each brand's adapter is launched with, and which
// error replaces them when nothing suitable is found. The first test starts real shims through
// this coroutine and reads back what they recorded, while the others call the command builders
// directly and compare paths, arguments and texts. The outcome depends on what a bench shares
// between calls: its PATH folder, the installs under its home, the tool paths and the kept program
// lookups. A shim added or removed after an earlier lookup therefore needs forget_lookups before
// it is sure to be noticed.
Task<std::expected<void, Error>> start(AgentStateHandle s, AgentSpec key) { co_return co_await start_adapter(*s, key); }

// Lays out a finished install of an npm adapter under the home.
std::filesystem::path install_adapter(std::filesystem::path const& home, std::string const& brand,
                                      std::string const& version, std::string const& program) {
    // An install is a folder named brand-version that holds a `.installed` marker and a program
    // under node_modules/.bin. The program here is a bare stub, because the tests compare its path
    // and never run it.
    auto const dir = home / "acp-adapters" / (brand + "-" + version);
    test::write_file(dir / ".installed", "x");
    auto const bin = dir / "node_modules" / ".bin" / program;
    test::write_file(bin, "#!/bin/sh\n", true);
    return bin;
}


// The argv and environment come from the started process itself, so the test covers what really
// arrived there. Claude and Codex get model and effort through variables, Cursor and Grok through
// options placed before the final `acp` or `stdio`.
TEST(AdapterCommands, EachBrandStartsWithItsArgumentsAndEnvironment) {
    test::AdapterBench bench;
    bench.shim("claude-agent-acp");
    bench.shim("codex-acp");
    bench.shim("agent");
    bench.shim("grok");
    auto const agy = bench.shim("agy", {}, bench.dir() / "agy-folder");
    // The third path is Antigravity's. Its folder is not on the search path, so the start succeeds
    // only if the setting is used and the blanks around it are trimmed.
    set_tool_paths(*bench.state, {"", "", "  " + agy.string() + " ", "", ""});
    // Reaches the adapter because the bench has unset GEMINI_API_KEY; an inherited value would
    // come first.
    bench.services->gemini_key = "saved-gemini-key";

    // The model ` composer-2 ` must arrive trimmed. The env column lists what has to be present,
    // and further variables are not checked.
    struct Case {
        AgentSpec key;
        std::string program;
        Strings argv;
        std::map<std::string, std::string> env;
    } const cases[] = {
        {{"claude", "opus", "high"}, "claude-agent-acp", {}, {{"ANTHROPIC_MODEL", "opus"}, {"CLAUDE_CODE_EFFORT_LEVEL", "high"}}},
        {{"codex", "gpt-5", "low"}, "codex-acp", {},
         {{"CODEX_CONFIG", R"({"model":"gpt-5","model_reasoning_effort":"low"})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
        {{"cursor", " composer-2 ", ""}, "agent", {"--model", "composer-2", "--trust", "acp"}, {{"NO_OPEN_BROWSER", "1"}}},
        {{"grok", "grok-4", ""}, "grok", {"--no-auto-update", "agent", "--no-leader", "--model", "grok-4", "stdio"}, {}},
        {{"antigravity", "", ""}, "agy", {}, {{"NO_BROWSER", "true"}, {"GEMINI_API_KEY", "saved-gemini-key"}}},
    };
    for (auto const& c : cases) {
        auto started = bench.run(start(bench.state, c.key));
        ASSERT_TRUE(started) << c.key.brand << ": " << started.error().text;
        auto const starts = bench.starts(c.program);
        ASSERT_EQ(starts.size(), 1u) << c.program;
        EXPECT_EQ(starts[0]["argv"].get<Strings>(), c.argv) << c.program;
        auto const env = starts[0]["env"];
        EXPECT_EQ(env["PALVENOR_AGENT_HOST"], "1") << c.program;
        EXPECT_EQ(env["PATH"], child_path()) << c.program;  // ours, then the tool folders
        // An absent variable reads as `<missing>`, which gives a clear mismatch instead of an
        // exception.
        for (auto const& [k, v] : c.env) EXPECT_EQ(env.value(k, "<missing>"), v) << c.program << " " << k;
        // Starting an adapter sends initialize and nothing more; sessions are opened by later
        // calls.
        EXPECT_EQ(bench.methods(c.program), Strings{"initialize"});
    }
}

// Everything is in place at first, and the candidates are then removed one by one, so each result
// shows which one comes next.
TEST(AdapterCommands, ClaudeAdapterOrder) {
    test::AdapterBench bench;
    auto const home = bench.home();
    auto const npx = bench.shim("npx");
    auto const on_path = bench.shim("claude-agent-acp");
    auto const pinned_copy = install_adapter(home, "claude", "0.110.0", "claude-agent-acp");
    auto const old_copy = install_adapter(home, "claude", "0.109.0", "claude-agent-acp");

    // The configured path stays empty in every call, because a path set there would end the search
    // at once.
    auto cmd = [&](std::string_view version, Pinned pinned) {
        return adapter_command("claude", "", version, pinned, home);
    };
    // A newer pin: its installed copy first, then npx at exactly that version; the search path after.
    EXPECT_EQ(cmd("0.110.0", Pinned::Yes).value(), (AdapterCommand{pinned_copy, {}}));
    // No copy of 0.111.0 is installed, so npx is chosen although the search path has an adapter
    // and two other versions are installed.
    EXPECT_EQ(cmd("0.111.0", Pinned::Yes).value(),
              (AdapterCommand{npx, {"-y", "@agentclientprotocol/claude-agent-acp@0.111.0"}}));
    // No pin: the search path, then the installed copy, then npx.
    EXPECT_EQ(cmd("0.109.0", Pinned::No).value(), (AdapterCommand{on_path, {}}));
    std::filesystem::remove(on_path);
    // Without this, the lookup could still answer with the path of the file just removed.
    bench.forget_lookups();
    EXPECT_EQ(cmd("0.109.0", Pinned::No).value(), (AdapterCommand{old_copy, {}}));
    std::filesystem::remove_all(home / "acp-adapters");
    // No lookup is forgotten after the installs are deleted, so this also shows that installed
    // copies are looked for afresh.
    EXPECT_EQ(cmd("0.109.0", Pinned::No).value(),
              (AdapterCommand{npx, {"-y", "@agentclientprotocol/claude-agent-acp@0.109.0"}}));
    std::filesystem::remove(npx);
    bench.forget_lookups();
    EXPECT_EQ(cmd("0.109.0", Pinned::No).error().text,
              "The Claude agent adapter needs Node.js. Install Node (https://nodejs.org/en/download), or install the "
              "adapter globally with `npm install -g @agentclientprotocol/claude-agent-acp`, or set its full path in "
              "Palvenor Settings.");
    // Codex has neither a program nor an install here, so with npx gone it fails like Claude, but
    // names its own package.
    EXPECT_EQ(adapter_command("codex", "", "0.200.0", Pinned::Yes, home).error().text,
              "The Codex agent adapter needs Node.js. Install Node (https://nodejs.org/en/download), or install the "
              "adapter globally with `npm install -g @agentclientprotocol/codex-acp`, or set its full path in Palvenor "
              "Settings.");
    // Codex keeps its own fixed version whatever the Claude pin says.
    bench.shim("npx");
    bench.forget_lookups();
    EXPECT_EQ(adapter_command("codex", "", "0.200.0", Pinned::Yes, home).value().args,
              (Strings{"-y", "@agentclientprotocol/codex-acp@2.8.0"}));
    EXPECT_EQ(adapter_package("claude", "0.110.0"), "@agentclientprotocol/claude-agent-acp@0.110.0");
}

// Both npx and claude-agent-acp can be found in this bench, so an error for a bad configured path
// proves that neither was used in its place.
TEST(AdapterCommands, ConfiguredPathsNeverFallBack) {
    test::AdapterBench bench;
    bench.shim("npx");
    bench.shim("claude-agent-acp");
    auto const real = bench.shim("my-adapter", {}, bench.dir() / "opt");
    auto const home = bench.home();
    EXPECT_EQ(adapter_command("claude", real.string(), "0.109.0", Pinned::No, home).value(), (AdapterCommand{real, {}}));
    for (std::string bad : {(bench.dir() / "missing").string(), std::string("opt/my-adapter"), std::string("./x")}) {
        EXPECT_EQ(adapter_command("claude", bad, "0.109.0", Pinned::No, home).error().text,
                  "the configured agent adapter `" + bad + "` was not found or is not executable");
    }
    EXPECT_EQ(antigravity_command("rel/agy", home).error().text,
              "the configured Antigravity agent `rel/agy` was not found or is not executable");
    EXPECT_EQ(antigravity_command("", home).error().text,
              "Google's Antigravity agent is not installed on this computer yet. Link Antigravity under Integrations to "
              "install it.");
    EXPECT_EQ(cursor_command("", {"cursor", "", ""}).error().text,
              "the Cursor CLI `agent` was not found on this computer. Install it from https://cursor.com/cli, or set its "
              "full path in Palvenor Settings.");
    // The setting is trimmed before it is used, so ` nogrok ` is reported as `nogrok`.
    EXPECT_EQ(grok_command(" nogrok ", {"grok", "", ""}).error().text,
              "Grok Build's `nogrok` command was not found on this computer. Install it from https://x.ai/cli, or set "
              "its full path in Palvenor Settings.");
    // The command-line tools: blanks leave an option out; a value that reads as an option is refused.
    bench.shim("agent");
    bench.shim("grok");
    // The Cursor lookup above has already missed `agent`, and that answer could still be kept when
    // the new shim is looked for.
    bench.forget_lookups();
    EXPECT_EQ(cursor_command("", {"cursor", "   ", ""}).value().args, (Strings{"--trust", "acp"}));
    EXPECT_EQ(grok_command("", {"grok", "", " high "}).value().args,
              (Strings{"--no-auto-update", "agent", "--no-leader", "--effort", "high", "stdio"}));
    // The program would read a value with leading dashes as an option of its own instead of as the
    // model's name.
    EXPECT_EQ(cursor_command("", {"cursor", "--approve-mcps", ""}).error().text,
              "the model `--approve-mcps` cannot be given to the agent adapter");
    // The effort is refused here for the control byte in its middle, as it has no leading dash.
    // The hex escape ends before the `w`.
    EXPECT_EQ(grok_command("", {"grok", "m", "lo\x01w"}).error().text, "the effort `lo\x01w` cannot be given to the agent adapter");
    // Presence: npx does not count; a configured path must be found itself.
    EXPECT_TRUE(adapter_present(*bench.state, "claude", ""));
    EXPECT_FALSE(adapter_present(*bench.state, "codex", ""));
    EXPECT_FALSE(adapter_present(*bench.state, "claude", "rel/x"));
    EXPECT_TRUE(adapter_present(*bench.state, "cursor", ""));
    // 2.8.0 is the version Codex is fixed to, so this install changes the answer from absent to
    // present.
    install_adapter(home, "codex", "2.8.0", "codex-acp");
    EXPECT_TRUE(adapter_present(*bench.state, "codex", ""));
}

TEST(AdapterCommands, AntigravityKeepsAnInheritedKeyAndGrokStampsItsSignIn) {
    test::AdapterBench bench;
    auto const agy = bench.shim("agy", {}, bench.dir() / "agy-folder");
    set_tool_paths(*bench.state, {"", "", agy.string(), "", ""});
    bench.services->gemini_key = "saved";
    ::setenv("GEMINI_API_KEY", "", 1);
    // The variable is set but empty, and that still wins over the saved key. The plan takes its
    // environment now, so unsetting the variable afterwards does not change what is checked.
    auto plan = prepare_launch(*bench.state, {"antigravity", "", ""});
    ::unsetenv("GEMINI_API_KEY");
    ASSERT_TRUE(plan);
    EXPECT_EQ(platform::env_lookup(*plan->options.env, "GEMINI_API_KEY"), "");
    bench.services->gemini_key.reset();
    plan = prepare_launch(*bench.state, {"antigravity", "", ""});
    // With neither an inherited nor a saved key the variable is left out entirely, not passed on
    // as an empty string.
    EXPECT_EQ(platform::env_lookup(*plan->options.env, "GEMINI_API_KEY"), std::nullopt);

    // The bench points GROK_AUTH_PATH at a file it does not create, so there is no stamp until the
    // next line writes one.
    EXPECT_EQ(grok_signin_stamp(), std::nullopt);
    test::write_file(bench.dir() / "grok-auth.json", "{}");
    EXPECT_NE(grok_signin_stamp(), std::nullopt);
    // An unknown brand is refused while the launch is prepared, before there is a program to
    // start.
    EXPECT_EQ(prepare_launch(*bench.state, {"gemini", "", ""}).error().text, "unsupported agent brand `gemini`");
}
}  // namespace
