// ctest-label: agent tools
// Opening a coding tool on a local clone: the terminal agents through a recording terminal (the
// prompt one argument and one variable, never parsed), the texts when a program or a terminal is
// missing, and the shell form of the command a person can run instead.
#include "helper/agent-host/src/tools/launch.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/programs.h"
#include "test_support/git_repo.h"
#include "test_support/recording_program.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using json::Value;

// Each word passes through shell_quote alone, then a whole command goes through
// shell_command_text, which quotes each part by the same rule and joins them with spaces.
TEST(ShellQuote, PlainWordsStayOthersAreQuoted) {
    struct Case {
        char const* word;
        char const* quoted;
    };
    // Letters, digits and the signs / _ - . : @ leave a word bare; one character outside the plain
    // set puts the whole word in single quotes. A single quote can't stand inside such quotes, so
    // it's becomes 'it', then \', then 's'. The empty word becomes '' because otherwise the
    // argument would vanish from the command. A newline stays raw inside the quotes, and the two
    // bytes of the UTF-8 é are quoted too.
    Case const cases[] = {
        {"src/app_main-2.txt:7", "src/app_main-2.txt:7"},
        {"user@host", "user@host"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"two words", "'two words'"},
        {"$(touch pwned)", "'$(touch pwned)'"},
        {"a\nb", "'a\nb'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"--", "--"},
    };
    for (auto const& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
    EXPECT_EQ(shell_command_text("claude", {"--", "Fix the login page"}), "claude -- 'Fix the login page'");
}

// The text depends on the plan's program and tool alone, so the three fields between them stay
// empty. The program is shown as configured: /opt/zed appears with its full path. The two editors
// get a text of their own, which names the menu command that installs their shell command.
TEST(ProgramMissing, OneTextPerTool) {
    std::string const hint = "or set its path under Program paths on this computer's row in Palvenor.";
    struct Case {
        paths::OpenTool tool;
        char const* program;
        std::string text;
    };
    Case const cases[] = {
        {paths::OpenTool::codex_cli, "codex", "`codex` was not found on this computer. Install Codex, " + hint},
        {paths::OpenTool::claude_code, "claude", "`claude` was not found on this computer. Install Claude Code, " + hint},
        {paths::OpenTool::zed, "/opt/zed", "`/opt/zed` was not found on this computer. Install Zed, " + hint},
        {paths::OpenTool::cursor, "cursor",
         "Cursor's `cursor` command was not found. In Cursor run \"Shell Command: Install 'cursor' command in PATH\", " + hint},
        {paths::OpenTool::vscode, "code",
         "VS Code's `code` command was not found. In VS Code run \"Shell Command: Install 'code' command in PATH\", " + hint},
    };
    for (auto const& c : cases)
        EXPECT_EQ(program_missing_text(paths::LaunchPlan{c.program, {}, {}, {}, c.tool}), c.text) << c.program;
}

// A clone of "https://example.com/acme/app.git" under a clone root, a search path of our own folder
// only (with git), and a temporary folder of its own.
struct LaunchBench {
    // The order matters: git is looked up and the remote added while the real PATH still holds.
    // Once PATH is narrowed to bin(), only the symlink keeps git within reach. The cache is
    // dropped last, so that no lookup made under the old PATH survives.
    LaunchBench() {
        repo.git({"remote", "add", "origin", "https://example.com/acme/app.git"});
        fs::create_directories(bin());
        fs::create_directories(tmp());
        if (auto git = platform::find_program("git")) fs::create_symlink(*git, bin() / "git");
        test::write_recording_program(dir.path() / "recorder", record());
        path_env.emplace("PATH", bin().c_str());
        forget_program_cache();
    }
    ~LaunchBench() { forget_program_cache(); }
    fs::path bin() const { return dir.path() / "bin"; }
    fs::path tmp() const { return dir.path() / "tmp"; }
    fs::path record() const { return dir.path() / "record.json"; }
    // Puts the recorder on the search path under a terminal's name. copy_file throws if the name
    // is already there, so each name can be added once per bench. Forgetting the cache lets a
    // program that was missing before be found now.
    void program(std::string const& name) {
        fs::copy_file(dir.path() / "recorder", bin() / name);
        forget_program_cache();
    }
    LaunchOutcome open(std::string const& tool, std::optional<std::string> prompt) {
        paths::LaunchPrograms const programs{"codex", "claude", "cursor", "code", "zed"};
        auto const link = "palvenor://open?tool=" + tool + "&repo=https%3A%2F%2Fexample.com%2Facme%2Fapp.git";
        return plan_launch(link, prompt, false, {.clone_roots = {repo.root()}, .clone_on_demand = false}, programs);
    }
    // Members are built in this order, and tmp() and bin() read dir, so dir must stay first.
    // TMPDIR changes only after dir and repo exist, and PATH waits in an optional until the
    // constructor body has found git.
    test::TempDir dir;
    test::GitRepo repo{"app"};
    test::ScopedEnv tmpdir{"TMPDIR", tmp().c_str()};
    std::optional<test::ScopedEnv> path_env;
};

TEST(TerminalLaunch, ThePromptReachesTheToolAsOneArgumentAndOneVariable) {
    LaunchBench b;
    b.program("gnome-terminal");
    // The tool itself is found first: a stand-in `claude` that is never run here.
    test::write_file(b.bin() / "claude", "#!/bin/sh\ntouch pwned-by-claude\n", true);
    // Both kinds of quotes, a newline, two command substitutions, a variable and a semicolon: any
    // shell that parsed this text would change it or leave a file named pwned.
    std::string const prompt = "Fix the \"login\" page's 'form'\n$(touch pwned) `touch pwned`\n  $HOME ; rm -rf x";
    ASSERT_EQ(b.open("claude_code", prompt), LaunchOutcome(Launched{}));
    // The terminal is a process of its own, so its record is waited for instead of read at once.
    auto const record = test::wait_for_record(b.record());
    ASSERT_TRUE(record);
    auto const clone = b.repo.main().string();
    // The first "--" ends the terminal's options and the second ends the tool's, so a prompt that
    // began with a dash would still be taken as text. The prompt is the last element, whole, with
    // its newlines.
    EXPECT_EQ((*record)["argv"], (Value{"--working-directory=" + clone, "--", (b.bin() / "claude").string(), "--", prompt}));
    EXPECT_EQ((*record)["cwd"], clone);
    EXPECT_EQ((*record)["env"], test::env_pairs({{"PALVENOR_TOOL", "claude_code"},
                                                 {"PALVENOR_REPO_REMOTE", "https://example.com/acme/app.git"},
                                                 {"PALVENOR_REPO_PATH", clone},
                                                 {"PALVENOR_PROMPT_TEXT", prompt}}));
    EXPECT_EQ((*record)["path"], child_path());
    // The prompt's touch uses a relative name, so the file would land in whichever folder a shell
    // ran in; these are the likely ones.
    for (auto const& folder : {b.repo.main(), b.dir.path(), b.bin()})
        EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
    EXPECT_TRUE(fs::is_empty(b.tmp())) << "nothing is written for the launch";
}

TEST(TerminalLaunch, OtherTerminalsAndTheirOptions) {
    struct Case {
        char const* terminal;
        std::vector<std::string> options;  // before the tool; "DIR" is the clone
    };
    // The clone's folder is passed as two arguments, as one joined argument, or, for xterm, not at
    // all.
    Case const cases[] = {
        {"konsole", {"--workdir", "DIR", "-e"}},
        {"xfce4-terminal", {"--working-directory=DIR", "-x"}},
        {"xterm", {"-e"}},
    };
    // A fresh bench per case leaves just one terminal on the search path, so the launch can't pick
    // one from an earlier case.
    for (auto const& c : cases) {
        LaunchBench b;
        b.program(c.terminal);
        test::write_file(b.bin() / "codex", "#!/bin/sh\n", true);
        ASSERT_EQ(b.open("codex_cli", "go"), LaunchOutcome(Launched{})) << c.terminal;
        auto const record = test::wait_for_record(b.record());
        ASSERT_TRUE(record) << c.terminal;
        Value expected = Value::array();
        // The option is copied because it is edited in place: in "--working-directory=DIR" the
        // mark is found at 20 and its 3 characters give way to the clone's path.
        for (auto o : c.options) {
            if (auto at = o.find("DIR"); at != std::string::npos) o.replace(at, 3, b.repo.main().string());
            expected.push_back(o);
        }
        for (auto const& a : {(b.bin() / "codex").string(), std::string("--"), std::string("go")}) expected.push_back(a);
        EXPECT_EQ((*record)["argv"], expected) << c.terminal;
    }
}

TEST(TerminalLaunch, WhatFailsBeforeAnythingStarts) {
    LaunchBench b;
    std::string const command = "claude -- 'Fix the login page'";
    struct Case {
        char const* tool;
        std::optional<std::string> prompt;
        LaunchOutcome outcome;
    };
    std::string const hint = "or set its path under Program paths on this computer's row in Palvenor.";
    // The bench has git but no tools yet. A missing prompt is reported before a missing program:
    // claude_code without one gets the prompt text although `claude` isn't there either. A prompt
    // of blanks counts as none. The command to run by hand comes only with the case that has a
    // usable prompt.
    Case const missing[] = {
        {"claude_code", "Fix the login page",
         LaunchFailed{"`claude` was not found on this computer. Install Claude Code, " + hint, command}},
        {"vscode", std::nullopt,
         LaunchFailed{"VS Code's `code` command was not found. In VS Code run \"Shell Command: Install 'code' command in "
                      "PATH\", " + hint, std::nullopt}},
        {"claude_code", std::nullopt, LaunchFailed{"claude_code needs the task's prompt to start.", std::nullopt}},
        {"codex_cli", " \n\t", LaunchFailed{"codex_cli needs the task's prompt to start.", std::nullopt}},
    };
    for (auto const& c : missing) EXPECT_EQ(b.open(c.tool, c.prompt), c.outcome) << c.tool;
    // The tool is here but no terminal is.
    test::write_file(b.bin() / "claude", "#!/bin/sh\n", true);
    // The cases above already looked for `claude` and failed, so that answer has to be dropped
    // before the new file can be found.
    forget_program_cache();
    EXPECT_EQ(b.open("claude_code", "Fix the login page"),
              LaunchOutcome(LaunchFailed{"no terminal program was found on this computer", command}));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
