// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/state.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/programs.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
// Checks what the agent state reads from its home folder and writes back: the adapter pin file,
// the version chosen for the Claude adapter, tool paths, the bundled Node runtime and the
// project's MCP servers. The pin file and the runtime are read when a state is created, so tests
// change files first and then build a new state with this helper to see the effect. A pin saved
// through a state counts in that state at once and reaches later states through the file.
AgentStateHandle state_at(std::filesystem::path const& home) {
    auto [tx, rx] = AgentEvents::make();
    return new_agent_state(home, std::move(tx));
}

TEST(AgentState, PinFileIsReadLeniently) {
    test::TempDir dir;
    // When a key appears twice the last value wins. Text after the closing brace, an array at the
    // top or a byte that is not valid UTF-8 makes the whole file count as empty, whereas a member
    // of the wrong type costs just that member.
    struct Case {
        char const* text;
        AdapterPins want;
    } const cases[] = {
        {R"({"claude":"0.110.0","codex":"2.9.0"})", {{"claude", "0.110.0"}, {"codex", "2.9.0"}}},
        {R"({"claude":5,"codex":"2.9.0"})", {{"codex", "2.9.0"}}},  // a member that is no text is skipped
        {R"({"claude":"1.0.0","claude":"1.0.1"})", {{"claude", "1.0.1"}}},
        {R"({"claude":"0.110.0"} x)", {}},
        {R"(["0.110.0"])", {}},
        {"{\"claude\":\"\xff\"}", {}},
    };
    for (auto const& c : cases) {
        test::write_file(dir.path() / "adapter-pins.json", c.text);
        // A new state is built for each text because an existing one would still hold the pins it
        // read before.
        EXPECT_EQ(state_at(dir.path())->pins, c.want) << c.text;
    }
    std::filesystem::remove(dir.path() / "adapter-pins.json");
    EXPECT_TRUE(state_at(dir.path())->pins.empty());
}

TEST(AgentState, ClaudeVersionAndVersionTexts) {
    test::TempDir dir;
    auto state = state_at(dir.path());
    // A pin takes effect when it is a plain version above 0.109.0, and the flag tells whether it
    // did. So 0.108.9 and 0.109.0 both give 0.109.0 with false, while 1.0.0 is taken with true. An
    // accepted pin keeps its spelling, including a leading v.
    struct Case {
        char const* pin;
        ClaudeVersion want;
    } const cases[] = {
        {"0.109.0", {"0.109.0", false}},
        {"0.108.9", {"0.109.0", false}},
        {"v0.110.0-beta.1", {"v0.110.0-beta.1", true}},
        {"0.110", {"0.109.0", false}},
        {"0.110.0-a/../../evil", {"0.109.0", false}},
        {"1.0.0", {"1.0.0", true}},
    };
    for (auto const& c : cases) {
        state->pins["claude"] = c.pin;
        EXPECT_EQ(claude_adapter_version(*state), c.want) << c.pin;
    }
    using V = std::array<std::uint64_t, 3>;
    // Blanks around the text and leading lowercase v's are dropped, and a fourth number or a
    // suffix is ignored. An empty part, a capital V, fewer than three parts or a number too large
    // for 64 bits gives 0.0.0 as a whole; 18446744073709551616 is the first value that no longer
    // fits.
    struct Parse {
        char const* text;
        V want;
    } const parses[] = {
        {"1.2.3.4", {1, 2, 3}},   {" vv1.2.3+build ", {1, 2, 3}}, {"1..3", {0, 0, 0}},
        {"V1.2.3", {0, 0, 0}},    {"18446744073709551616.0.0", {0, 0, 0}},
        {"0.110", {0, 0, 0}},     {"0.110.0-beta.1", {0, 110, 0}}, {"", {0, 0, 0}},
    };
    for (auto const& p : parses) EXPECT_EQ(parse_adapter_version(p.text), p.want) << p.text;
    for (auto const* ok : {"0.110.0", "v1.2.3", "1.2.3-beta.1", "1.2.3-rc-2"}) EXPECT_TRUE(is_plain_version(ok)) << ok;
    for (auto const* bad : {"0.110.0-a/../../evil", "latest", "^1.2.3", "1.2", "1.2.3.4", "1.2.3-", " 1.2.3", "1.2.3 || 2",
                            "1.2.3-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
        EXPECT_FALSE(is_plain_version(bad)) << bad;
}

TEST(AgentState, SavedPinsTakeEffectAndSurviveAKilledWriter) {
    test::TempDir dir;
    auto state = state_at(dir.path() / "home");
    ASSERT_TRUE(save_adapter_pin(*state, "claude", "0.110.0"));
    EXPECT_EQ(test::read_text(dir.path() / "home" / "adapter-pins.json"), "{\n  \"claude\": \"0.110.0\"\n}");
    EXPECT_EQ(claude_adapter_version(*state), (ClaudeVersion{"0.110.0", true}));

    // A writer killed in the middle of saving leaves a readable file.
    pid_t const child = ::fork();
    // The child stays in this loop until it is killed, so it cannot run on into the rest of the
    // test. The two alternating values let the parent recognise a file the child has written.
    if (child == 0) {
        for (int i = 0;; ++i) (void)save_adapter_pin(*state, "claude", i % 2 ? "0.111.0" : "0.112.0");
    }
    ASSERT_GT(child, 0);
    auto const pins = dir.path() / "home" / "adapter-pins.json";
    // The kill must come once the child is really saving. "0.11" also matches the 0.110.0 written
    // by the parent, hence the second condition that this value is gone.
    EXPECT_TRUE(test::eventually([&] { return test::read_text(pins).find("0.11") != std::string::npos &&
                                              test::read_text(pins).find("0.110.0") == std::string::npos; }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto const after = state_at(dir.path() / "home");
    // A partly written file would be read as no pins, so exactly one entry with one of the two
    // full values shows that a save replaces the file as a whole.
    ASSERT_EQ(after->pins.size(), 1u);
    EXPECT_TRUE(after->pins.at("claude") == "0.111.0" || after->pins.at("claude") == "0.112.0");

    // A home that cannot be written: the pin still counts in memory.
    test::write_file(dir.path() / "blocked", "file");
    auto blocked = state_at(dir.path() / "blocked");
    auto const saved = save_adapter_pin(*blocked, "claude", "0.120.0");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with("could not save the adapter pin: ")) << saved.error().text;
    EXPECT_EQ(claude_adapter_version(*blocked).version, "0.120.0");
}

TEST(AgentState, ToolPathsRuntimeFolderAndProjectServers) {
    test::TempDir dir;
    auto state = state_at(dir.path());
    // Blanks, tabs and line ends around a path are removed, and a path of blanks alone becomes
    // empty. Each value keeps its position, because the position decides which tool it belongs to.
    set_tool_paths(*state, {" /a/claude ", "\t/b", "", "  ", "grok\n"});
    EXPECT_EQ(tool_paths(*state), (AdapterPaths{"/a/claude", "/b", "", "", "grok"}));

    auto const runtime = dir.path() / "node-runtime" / "v24.22.2";
    auto const node_dir = runtime / "node-v24.22.2-linux-x64";
    // The runtime counts when both the program and the .installed marker are there. The marker is
    // removed further down while the program stays.
    test::write_file(node_dir / "bin" / "node", "#!/bin/sh\n", true);
    test::write_file(runtime / ".installed", "24.22.2");
    auto with_node = state_at(dir.path());
    EXPECT_TRUE(child_path().ends_with((node_dir / "bin").string())) << child_path();
    std::filesystem::remove(runtime / ".installed");
    // child_path and runtime_bin_dir take no state, so creating a state sets them for the whole
    // process. This second state has to clear what the first one set.
    auto without = state_at(dir.path());
    EXPECT_EQ(runtime_bin_dir(), std::nullopt);

    auto const folder = dir.path() / "project";
    // The environment variable moves Claude's user configuration into the temporary folder. It
    // belongs to the whole process and is therefore removed again at the end of the test.
    auto const config = dir.path() / "claude-config";
    ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    test::write_file(folder / ".mcp.json", R"({"mcpServers":{"a":{}}})");
    test::write_file(config / ".claude.json",
                     json::Value{{"projects", {{folder.string(), {{"mcpServers", {{"b", json::Value::object()}}}}}}}}.dump());
    // The documents come in a fixed order: the project's .mcp.json, the whole user file, then the
    // entry for this folder under projects. That last one is found by the folder's path as text.
    auto docs = claude_project_mcp_servers(folder);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_TRUE(docs[0]["mcpServers"].contains("a"));
    EXPECT_TRUE(docs[1].contains("projects"));
    EXPECT_TRUE(docs[2]["mcpServers"].contains("b"));
    std::filesystem::remove(folder / ".mcp.json");
    test::write_file(config / ".claude.json", "{}");
    // An empty object is still a readable document and is returned; a file that does not parse is
    // left out without an error.
    EXPECT_EQ(claude_project_mcp_servers(folder).size(), 1u);
    test::write_file(config / ".claude.json", "{not json");
    EXPECT_TRUE(claude_project_mcp_servers(folder).empty());
    ::unsetenv("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(initial_agent_status().dump(),
              R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},"capacity":{"running":0}})");
}
}  // namespace
