// ctest-label: supervisor
// Tool linking with the SDK test agent as the Codex adapter: the stages, the mark in "agents.json"
// (every other member kept), refusals, the job actions and the overview.
#include "helper/src/agents/linking.h"

#include <gtest/gtest.h>

#include <mutex>

#include "helper/src/agents/agents.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/home/registries.h"
#include "test_support/files.h"
#include "test_support/sdk_agent.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using json::Value;

// Records the stage names in the order they are reported. The lock allows for reports from another
// thread.
struct Stages {
    std::mutex mutex;
    std::vector<std::string> seen;
    // The callback holds a pointer to this object, so the object must outlive the link() call it
    // is given to.
    SetupProgress callback() {
        return [this](std::string const& stage, Value const&) {
            std::lock_guard lock(mutex);
            seen.push_back(stage);
        };
    }
};

// The test agent as the Codex adapter ("exit 3" for one that cannot start).
fs::path adapter(fs::path const& home, bool works) {
    // The file name is fixed, so two adapters under one home would overwrite each other; a caller
    // that needs both passes a different folder.
    auto const shim = home / "bin" / "codex-acp";
    if (works)
        test::write_sdk_agent_shim(shim);
    else
        test::write_file(shim, "#!/bin/sh\necho 'no adapter here' >&2\nexit 3\n", true);
    return shim;
}

// The tools' own commands, signed in: `codex` exits 0, `claude` says it is logged in.
fs::path signed_in(fs::path const& home, char const* tool) {
    auto const path = home / "bin" / tool;
    // Wrapped in a string_view to compare the characters; two char pointers would compare
    // addresses. The claude script answers in JSON because its sign-in is read from the output,
    // not from the exit code alone.
    if (std::string_view(tool) == "claude") test::write_file(path, "#!/bin/sh\necho '{\"loggedIn\": true}'\n", true);
    else test::write_signed_in_tool(path);
    return path;
}

// Generous limits, since a real process is started: 30 seconds for each check and for silence, 60
// overall. The tests compare the exact list of stages, so an extra waiting notice would break
// them.
LinkLimits quick_link() {
    LinkLimits l;
    l.adapters.init_check = std::chrono::seconds(30);
    l.adapters.init_silence = std::chrono::seconds(30);
    l.adapters.init_overall = std::chrono::seconds(60);
    l.adapters.setup.start_notice = std::chrono::minutes(10);  // no "still waiting" report on a loaded machine
    return l;
}

TEST(Linking, MarksTheToolOnlyAfterItsAdapterStarted) {
    test::TempDir home;
    AgentsConfig before;
    // Another tool is linked beforehand, so the comparison below also shows that linking codex
    // does not clear it.
    before.linked.claude = true;
    before.programs.codex_acp = adapter(home.path(), true).string();
    before.programs.codex_cli = signed_in(home.path(), "codex").string();
    before.programs.grok_cli = "/opt/grok";
    before.permission_ceiling = "ask";
    ASSERT_TRUE(save_agents_config(home.path(), before));
    Stages stages;
    // The sign-in is checked first and the adapter started second; only then is the mark written.
    auto const linked = link(home.path(), Config{}, "codex", stages.callback(), quick_link());
    ASSERT_TRUE(linked) << linked.error().code << ": " << linked.error().message;
    // An exact list: with the adapter's path set in the file, no install stage may appear.
    EXPECT_EQ(stages.seen, (std::vector<std::string>{"checking_auth", "starting_adapter"}));
    // The expected file is the old one with a single flag changed, so any other member lost or
    // altered on the way fails the comparison.
    auto after = before;
    after.linked.codex = true;
    EXPECT_EQ(load_agents_config(home.path()), after);  // the ceiling and every other member kept

    ASSERT_TRUE(unlink(home.path(), "codex"));
    ASSERT_TRUE(unlink(home.path(), "vim"));  // no such tool: nothing changes, the file is written
    // Unlinking turns off just that flag, which brings the file back to its state before the link;
    // the unknown name neither fails nor adds anything.
    EXPECT_EQ(load_agents_config(home.path()), before);
}

TEST(Linking, RefusalsLeaveTheFileAlone) {
    test::TempDir home;
    AgentsConfig before;
    before.programs.codex_acp = adapter(home.path(), false).string();
    before.programs.codex_cli = signed_in(home.path(), "codex").string();
    ASSERT_TRUE(save_agents_config(home.path(), before));
    // The raw text is kept rather than the parsed settings, so even a rewrite with equal content
    // but another layout would show.
    auto const text = test::read_text(home.path() / kAgentsFile);

    Stages unknown;
    // Tool names are matched by exact case, so "Codex" is unknown although "codex" is valid. It is
    // refused before the first stage is reported.
    auto const refused = link(home.path(), Config{}, "Codex", unknown.callback(), quick_link());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "unknown_tool");
    EXPECT_EQ(refused.error().message, "Palvenor does not know a coding tool called Codex.");
    EXPECT_TRUE(unknown.seen.empty());

    Stages failing;
    // The sign-in passes and the adapter then exits with 3, so both stages are seen before the
    // refusal.
    auto const failed = link(home.path(), Config{}, "codex", failing.callback(), quick_link());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "adapter_start_failed");
    EXPECT_TRUE(failed.error().message.starts_with("Codex is signed in, but its agent adapter could not start: "))
        << failed.error().message;
    EXPECT_EQ(failing.seen, (std::vector<std::string>{"checking_auth", "starting_adapter"}));
    EXPECT_EQ(test::read_text(home.path() / kAgentsFile), text);
}

TEST(Linking, JobsAnswerTheirOutputsAndTheRefusalLine) {
    test::TempDir home;
    Config config;
    config.workspace = "https://team.example.com";
    AgentsConfig before;
    before.programs.codex_acp = adapter(home.path(), true).string();
    // A folder of its own keeps this failing adapter from replacing the working one written above,
    // as both files are called codex-acp.
    before.programs.claude_acp = adapter(home.path() / "broken", false).string();
    before.programs.codex_cli = signed_in(home.path(), "codex").string();
    before.programs.claude_code = signed_in(home.path(), "claude").string();
    ASSERT_TRUE(save_agents_config(home.path(), before));
    (void)take_agents_refresh(config.workspace);
    std::vector<std::string> lines;
    // Link stages carry no fraction, only a text line; the lines are collected in order for the
    // comparisons below.
    ProgressReporter progress = [&](std::optional<double> fraction, std::string const& message) {
        EXPECT_FALSE(fraction);
        lines.push_back(message);
        return true;
    };
    auto job = [](char const* action, char const* tool) {
        return JobRecord{Value{{"action", action}, {"inputs", {{"tool", tool}}}}};
    };

    auto const linked = agents_job(home.path(), config, job("agents.link", "codex"), progress);
    ASSERT_TRUE(linked) << linked.error().text;
    EXPECT_EQ(*linked, (Value{{"tool", "codex"}, {"linked", true}}));
    EXPECT_EQ(lines, (std::vector<std::string>{"checking_auth", "starting_adapter"}));
    // Taking the request also clears it, so each later check in this test stands for the job just
    // before it.
    EXPECT_TRUE(take_agents_refresh(config.workspace));
    EXPECT_TRUE(load_agents_config(home.path()).linked.codex);

    // Emptied so that the next list holds the refused job's lines alone.
    lines.clear();
    auto const refused = agents_job(home.path(), config, job("agents.link", "claude"), progress);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("Claude Code is signed in, but its agent adapter could not start: "))
        << refused.error().text;
    // The refusal adds a third line with the error's code, while the full sentence goes into the
    // job's error.
    EXPECT_EQ(lines, (std::vector<std::string>{"checking_auth", "starting_adapter", "refused:adapter_start_failed"}));
    // A refused link asks for a refresh too, unlike a job whose tool name is not accepted.
    EXPECT_TRUE(take_agents_refresh(config.workspace));

    auto const unlinked = agents_job(home.path(), config, job("agents.unlink", "codex"), progress);
    ASSERT_TRUE(unlinked);
    // The outputs have the same shape as for a link, with `linked` telling the state after the
    // job.
    EXPECT_EQ(*unlinked, (Value{{"tool", "codex"}, {"linked", false}}));
    EXPECT_FALSE(load_agents_config(home.path()).linked.codex);
    EXPECT_TRUE(take_agents_refresh(config.workspace));
}

// Each stage has two forms: a sentence for a person and a short line for the job's progress, with
// the size after a colon when it is above 0.
TEST(Linking, StepTextsAndProgressLines) {
    struct Case {
        char const* stage;
        Value detail;
        char const* text;
        char const* line;
    };
    Case const cases[] = {
        {"checking_auth", Value(), "Checking it is signed in", "checking_auth"},
        {"installing_runtime", Value{{"bytes", 0}, {"size_mb", 36}}, "Getting the Node.js it runs on (about 36 MB, once)",
         "installing_runtime:36"},
        {"installing_runtime", Value::object(), "Getting the Node.js it runs on (about 0 MB, once)", "installing_runtime"},
        {"installing_adapter", Value{{"size_mb", 118}}, "Installing its agent adapter (about 118 MB, once)",
         "installing_adapter:118"},
        {"installing_adapter", Value{{"size_mb", -1}}, "Installing its agent adapter (about 0 MB, once)", "installing_adapter"},
        {"starting_adapter", Value(), "Starting its agent adapter", "starting_adapter"},
        {"warming_up", Value{{"size_mb", 3}}, "warming_up", "warming_up"},
    };
    for (auto const& c : cases) {
        // A missing or negative size reads as 0 MB in the sentence and drops the suffix from the
        // line, so 36 gives "installing_runtime:36" and -1 just "installing_adapter". An unknown
        // stage comes back as its bare name in both forms, even with a size of 3.
        EXPECT_EQ(setup_step_text(c.stage, c.detail), c.text) << c.stage;
        EXPECT_EQ(link_progress_line(c.stage, c.detail), c.line) << c.stage;
    }
}

TEST(Linking, OverviewListsEveryTool) {
    test::TempDir home;
    // No settings file exists yet, and each tool must still get its row.
    auto const bare = agents_overview(home.path());
    // Asserted, because the checks below index rows up to 4.
    ASSERT_EQ(bare.size(), 5u);
    std::vector<std::string> names;
    for (auto const& t : bare) {
        names.push_back(t.name);
        EXPECT_FALSE(t.linked);
    }
    // The order is part of the contract here: the row numbers used below rely on it.
    EXPECT_EQ(names, (std::vector<std::string>{"Claude Code", "Codex", "Cursor", "Grok Build", "Antigravity"}));
    EXPECT_EQ(bare[0].signin, "claude auth login");
    EXPECT_EQ(bare[4].signin, "");
    EXPECT_FALSE(bare[4].installed);  // no Antigravity agent server is published for this computer

    auto const codex = home.path() / "bin" / "codex";
    // An empty script exits 0 whatever its arguments are, so this one file makes the tool count as
    // installed and signed in.
    test::write_file(codex, "#!/bin/sh\n", true);
    AgentsConfig config;
    config.linked.grok = true;
    config.programs.codex_cli = codex.string();
    // A path that is set but leads nowhere makes the tool count as not installed.
    config.programs.claude_code = (home.path() / "missing").string();
    ASSERT_TRUE(save_agents_config(home.path(), config));
    auto const rows = agents_overview(home.path());
    EXPECT_FALSE(rows[0].installed);
    EXPECT_TRUE(rows[1].installed);
    EXPECT_EQ(rows[1].signed_in, true);  // its "login status" exits 0
    // This is a third state: no value means the sign-in could not be determined, which differs
    // from false.
    EXPECT_FALSE(rows[4].signed_in.has_value());  // no Antigravity build here: not known
    // The mark comes straight from the file and does not depend on a program being there; none is
    // set for this tool.
    EXPECT_TRUE(rows[3].linked);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::helper
