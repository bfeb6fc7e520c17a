// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/prompt.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "tests/agent/adapters/adapter_fixture.h"
#include "test_support/npm_registry.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

constexpr char const* kClaudeAdapter = "@agentclientprotocol/claude-agent-acp";
// The same sentence is expected in the test agent's too-old error, so its wording has to match
// that script as well as the parser.
constexpr char const* kTooOld = "Claude Code 2.0.1 does not support this model: version 2.1.0 or newer is required";

// The bench with real node, npm and npx on the programs' path and npm set to the stand-in.
struct UpgradeBench {
    explicit UpgradeBench(AdapterLimits limits = test::fast_limits()) : bench(limits) {
        for (auto const* tool : {"node", "npm", "npx", "sh"}) {
            // The bench has pointed PATH at its own folder, so the real tools are looked up in the
            // system folders and linked into it. One that is not found is left out.
            auto real = platform::find_program(tool, std::string("/usr/local/bin:/usr/bin:/bin"));
            if (real) std::filesystem::create_symlink(*real, bench.bin() / tool);
        }
        // This is the old adapter. With nothing pinned, the program on the search path is taken
        // before npx, so sessions open here first.
        bench.shim("claude-agent-acp", {{"ACP_TEST_TOO_OLD", "1"}});
    }
    // A failed open is recorded as a test failure and gives an empty id, because the fatal
    // assertions cannot be used in a function that returns a value.
    std::string open(AgentSpec spec = {"claude", "", ""}) {
        auto opened = bench.run(new_session(*bench.state, {.folder = bench.dir(), .spec = spec}));
        EXPECT_TRUE(opened) << opened.error().text;
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    }
    // Allows 180 s instead of the bench's usual 60, since one prompt may include an npm query, a
    // download by npx and the start of a second adapter.
    std::expected<json::Value, Error> prompt(std::string const& id, std::string text = "stream 1") {
        return bench.run(prompt_with_adapter_upgrade(*bench.state, id, text, std::nullopt), 180s);
    }
    // An adapter package of `version` whose program starts the SDK test agent (recording as "npx-claude").
    void publish(std::string const& version) {
        // The package's program sets its record name and version, removes the too-old cue so that
        // this copy answers prompts, and then loads the same test agent.
        registry.publish(kClaudeAdapter, version, "claude-agent-acp",
                         "process.env.ACP_TEST_AS = 'npx-claude';\n"
                         "process.env.ACP_TEST_VERSION = '" + version + "';\n"
                         "process.env.ACP_TEST_RECORD = '" + bench.record_of("npx-claude").string() + "';\n"
                         "delete process.env.ACP_TEST_TOO_OLD;\n"
                         "await import('" + test::sdk_agent_script().string() + "');\n",
                         bench.bin() / "npm");
    }

    // The order of these members matters: the registry and its environment use the bench's folder,
    // so the bench is built first and destroyed last.
    test::AdapterBench bench;
    test::NpmRegistry registry{bench.dir()};
    test::NpmRegistryEnv npm_env{registry, bench.dir()};
};

// The agent's own error stays in front and the reason follows it, so neither hides the other.
std::string upgrade_error(std::string const& reason) {
    return std::string(kTooOld).insert(0, "agent error -32603: ") + " Palvenor could not update the local agent adapter: " +
           reason + ".";
}


// The sentence may stand anywhere in the text, and the running version comes out before the
// required one. An empty version in either place, or different letter case, gives no match.
TEST(PromptUpgrade, TooOldMessageRecognised) {
    auto m = parse_model_too_new(std::string("x ") + kTooOld);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, "2.0.1");
    EXPECT_EQ(m->second, "2.1.0");
    for (auto const* no : {"Claude Code  does not support this model: version 2 or newer is required",
                           "Claude Code 2 does not support this model: version  or newer is required",
                           "claude code 2 does not support this model: version 3 or newer is required", ""})
        EXPECT_FALSE(parse_model_too_new(no)) << no;
}

TEST(PromptUpgrade, PinsTheNewestAdapterReopensAndAnswers) {
    UpgradeBench u;
    u.publish("0.110.0");
    auto const id = u.open();
    // Shares the old adapter with the first session but takes no part in the upgrade, which shows
    // what happens to a bystander.
    auto const neighbour = u.open();
    auto answered = u.prompt(id);
    ASSERT_TRUE(answered) << answered.error().text << testing::PrintToString(test::HostLogs::get().take());
    EXPECT_EQ((*answered)["stopReason"], "end_turn");
    // Compared byte for byte, including the two-space indent and the missing newline at the end.
    EXPECT_EQ(test::read_text(u.bench.home() / "adapter-pins.json"), "{\n  \"claude\": \"0.110.0\"\n}");
    auto const starts = u.bench.starts("npx-claude");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"]["ACP_TEST_VERSION"], "0.110.0");
    auto const methods = u.bench.methods("npx-claude");
    // The session is loaded rather than created in the new adapter, so the caller's id goes on
    // working, and the refused prompt is sent there once more.
    EXPECT_EQ(methods, (Strings{"initialize", "session/load", "session/prompt"}));
    auto const lines = test::HostLogs::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[palvenor agent] Claude adapter moved 0.109.0 -> 0.110.0 (model needs a newer Claude Code)"),
              lines.end());
    // The adapter's own "too old" chunk never reached the host's events.
    auto const seen = test::events_until(u.bench.io, u.bench.events, [](auto const& e) {
        // Reads up to the first chunk of the real answer, since a leaked refusal would have come
        // before it.
        return std::any_of(e.begin(), e.end(), [](auto const& s) { return s.find("chunk 1") != std::string::npos; });
    }, 10s);
    for (auto const& e : seen) EXPECT_EQ(e.find("does not support"), std::string::npos) << e;
    // The other session of the replaced adapter comes back on its next prompt.
    auto again = u.prompt(neighbour);
    ASSERT_TRUE(again) << again.error().text;
    // Still one start: the neighbour joined the new adapter that was already running.
    EXPECT_EQ(u.bench.starts("npx-claude").size(), 1u);
}

TEST(PromptUpgrade, EveryReasonItCannot) {
    auto limits = test::fast_limits();
    limits.npm_query = 15s;  // a real npm view answers the stand-in well within it
    UpgradeBench u(limits);
    u.publish("0.109.0");
    auto const id = u.open();
    // Not newer than what the adapter runs.
    EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error("no newer adapter is published yet (latest is 0.109.0)"));
    // The registry does not know the package.
    u.registry.set_latest(kClaudeAdapter, "");
    EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error("the npm registry could not be reached"));
    // npm's odd answers, from a recording stand-in.
    auto const npm = u.bench.bin() / "npm";
    // npm is a link to the real tool, so it is removed first; writing to it could follow the link
    // and change the real file.
    std::filesystem::remove(npm);
    // The version becomes part of a package name and a folder name, so a text that merely begins
    // like one is refused: `0.110.0-a/../../evil` looks newer but is turned down whole. The
    // sleeping script outlasts the 15 s query limit instead.
    struct Case {
        char const* script;
        std::string reason;
    } const cases[] = {
        {"echo '\"0.110.0-a/../../evil\"'", "npm returned an unexpected version `0.110.0-a/../../evil`"},
        {"echo ''", "npm returned an unexpected version ``"},
        {"echo latest", "npm returned an unexpected version `latest`"},
        {"exec /bin/sleep 600", "the npm registry did not answer in time"},
    };
    for (auto const& c : cases) {
        test::write_file(npm, std::string("#!/bin/sh\n") + c.script + "\n", true);
        auto const began = Clock::now();
        EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error(c.reason)) << c.script;
        // Far below the script's 600 s sleep, so npm was given up on and not waited for.
        EXPECT_LT(Clock::now() - began, 90s);
    }
    std::filesystem::remove(npm);
    EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error("npm is not installed"));
    // npm is still missing at this point, yet the reason is about the configured path, so that
    // path is checked before npm is looked for.
    set_tool_paths(*u.bench.state, {(u.bench.bin() / "claude-agent-acp").string(), "", "", "", ""});
    EXPECT_EQ(test::error_of(u.prompt(id)),
              upgrade_error("the adapter path set in Settings is too old for this model - update that install or clear "
                            "the override"));
    // None of the failures above may leave a pin, or the next start would use a version that was
    // never accepted.
    EXPECT_FALSE(std::filesystem::exists(u.bench.home() / "adapter-pins.json"));
    // Codex is never upgraded: its error passes unchanged and npm is not asked.
    u.bench.shim("codex-acp", {{"ACP_TEST_TOO_OLD", "1"}});
    auto const codex = u.open({"codex", "", ""});
    // This npm would offer a much newer version and leaves a file whenever it runs, so the file's
    // absence shows that it was not asked.
    test::write_file(npm, "#!/bin/sh\necho asked >> '" + (u.bench.dir() / "npm-asked").string() + "'\necho 9.9.9\n", true);
    EXPECT_EQ(test::error_of(u.prompt(codex)), std::string("agent error -32603: ") + kTooOld);
    EXPECT_FALSE(std::filesystem::exists(u.bench.dir() / "npm-asked"));
}

TEST(PromptUpgrade, ABusyNeighbourKeepsItsAdapterAndConcurrentUpgradesBothAnswer) {
    UpgradeBench u;
    u.publish("0.110.0");
    auto const a = u.open();
    auto const b = u.open();
    // b runs a long prompt on the old adapter: a's upgrade pins but does not stop it.
    auto const gate = u.bench.dir() / "gate";
    // Runs in the background: the agent holds this prompt until the gate file exists.
    auto held = test::start(u.bench.io, prompt_with_adapter_upgrade(*u.bench.state, b, "block " + gate.string(), std::nullopt));
    // The old adapter must have recorded b's prompt before a is refused, otherwise b would not
    // count as busy.
    ASSERT_TRUE(test::run_until(u.bench.io, [&] {
        auto m = u.bench.methods("claude-agent-acp");
        return std::count(m.begin(), m.end(), "session/prompt") == 1;
    }, 120s));
    EXPECT_EQ(test::error_of(u.prompt(a)),
              upgrade_error("another chat is still working in the adapter; the newer adapter is pinned for its next start"));
    // The new version is pinned although a's prompt failed, but no process of it runs yet, because
    // the pin applies from the next start.
    EXPECT_EQ(claude_adapter_version(*u.bench.state), (ClaudeVersion{"0.110.0", true}));
    EXPECT_TRUE(u.bench.starts("npx-claude").empty());
    test::write_file(gate, "go");
    ASSERT_TRUE(test::run_until(u.bench.io, [&] { return held->has_value(); }, 120s));
    // The old adapter answered b's prompt with its too-old error, then b upgraded it.
    ASSERT_TRUE(**held) << (**held).error().text;

    // Two sessions of a fresh old adapter refused at once both end answered by one new adapter.
    UpgradeBench v;
    // This bench replaces PATH while u is still alive. Locals are destroyed in reverse order, so v
    // puts back u's PATH before u puts back the one it found.
    v.publish("0.110.0");
    auto const x = v.open();
    auto const y = v.open();
    // Both prompts are under way before either is waited for, so that their refusals can meet in
    // the upgrade.
    auto px = test::start(v.bench.io, prompt_with_adapter_upgrade(*v.bench.state, x, "stream 1", std::nullopt));
    auto py = test::start(v.bench.io, prompt_with_adapter_upgrade(*v.bench.state, y, "stream 1", std::nullopt));
    ASSERT_TRUE(test::run_until(v.bench.io, [&] { return px->has_value() && py->has_value(); }, 180s));
    EXPECT_TRUE(**px) << (**px).error().text;
    EXPECT_TRUE(**py) << (**py).error().text;
    // Two refusals lead to a single start, so the later one uses the adapter that the earlier one
    // brought up.
    EXPECT_EQ(v.bench.starts("npx-claude").size(), 1u);
}
}  // namespace
