// ctest-label: agent tools
// Opening a coding tool on a local clone: the terminal agents through a recording terminal (the
// prompt one argument and one variable, never parsed), the texts when a program or a terminal is
// missing, and the shell form of the command a person can run instead.
#include "helper/agent-host/src/tools/open_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "helper/agent-host/src/agent/programs.h"
#include "test_support/files.h"
#include "test_support/git_repo.h"
#include "test_support/recording_program.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using json::Value;

// Covers words that may stand bare, words that need quotes, and a command built from both.
TEST(ShellQuote, PlainWordsStayOthersAreQuoted) {
    struct Case {
        char const* word;
        char const* quoted;
    };
    // The quoted form must give the shell back exactly the word that went in. For it's, the quotes
    // close after it, an escaped quote follows, and new quotes open for the s. $(touch pwned)
    // stays inert inside single quotes, and "--" needs none.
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

// Compares whole texts, so any change of wording has to be made here as well. The shared ending is
// kept in hint; what differs is the program's name and the advice on how to install it.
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
    // The real git must be found before PATH shrinks to bin(), since the symlink made from it is
    // the only git left afterwards. The last line clears what was cached under the wider PATH.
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
    // The same recorder file serves for any terminal, because the launch chooses by name. A second
    // copy under one name would throw.
    void program(std::string const& name) {
        fs::copy_file(dir.path() / "recorder", bin() / name);
        forget_program_cache();
    }
    // Program names are given bare, so they are searched for in bin(), and a test decides what is
    // installed by writing files there. The encoded repo address has to match the origin set in
    // the constructor, or the clone would not be recognised.
    LaunchOutcome open(std::string const& tool, std::optional<std::string> prompt) {
        paths::LaunchPrograms const programs{"codex", "claude", "cursor", "code", "zed"};
        auto const link = "palvenor://open?tool=" + tool + "&repo=https%3A%2F%2Fexample.com%2Facme%2Fapp.git";
        return plan_launch(link, prompt, false, {.clone_roots = {repo.root()}, .clone_on_demand = false}, programs);
    }
    // Destruction runs backwards: PATH and TMPDIR are restored before the repository and the
    // folder are removed. dir comes first because the paths used by the later members are made
    // from it.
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
    // The text is full of shell syntax on purpose; it has to arrive byte for byte both in argv and
    // in PALVENOR_PROMPT_TEXT.
    std::string const prompt = "Fix the \"login\" page's 'form'\n$(touch pwned) `touch pwned`\n  $HOME ; rm -rf x";
    // A failed launch leaves no record to wait for, so the test stops here in that case.
    ASSERT_EQ(b.open("claude_code", prompt), LaunchOutcome(Launched{}));
    auto const record = test::wait_for_record(b.record());
    ASSERT_TRUE(record);
    auto const clone = b.repo.main().string();
    EXPECT_EQ((*record)["argv"], (Value{"--working-directory=" + clone, "--", (b.bin() / "claude").string(), "--", prompt}));
    EXPECT_EQ((*record)["cwd"], clone);
    EXPECT_EQ((*record)["env"], test::env_pairs({{"PALVENOR_TOOL", "claude_code"},
                                                 {"PALVENOR_REPO_REMOTE", "https://example.com/acme/app.git"},
                                                 {"PALVENOR_REPO_PATH", clone},
                                                 {"PALVENOR_PROMPT_TEXT", prompt}}));
    // child_path() is worked out here under the same narrowed PATH, so the two must agree.
    EXPECT_EQ((*record)["path"], child_path());
    for (auto const& folder : {b.repo.main(), b.dir.path(), b.bin()})
        EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
    // TMPDIR points at this folder, so a script or prompt file written on the way would show up in
    // it.
    EXPECT_TRUE(fs::is_empty(b.tmp())) << "nothing is written for the launch";
}

TEST(TerminalLaunch, OtherTerminalsAndTheirOptions) {
    struct Case {
        char const* terminal;
        std::vector<std::string> options;  // before the tool; "DIR" is the clone
    };
    // The last option is what makes each terminal treat the rest as the command to run: -e or -x,
    // directly followed by the tool's path.
    Case const cases[] = {
        {"konsole", {"--workdir", "DIR", "-e"}},
        {"xfce4-terminal", {"--working-directory=DIR", "-x"}},
        {"xterm", {"-e"}},
    };
    for (auto const& c : cases) {
        LaunchBench b;
        b.program(c.terminal);
        test::write_file(b.bin() / "codex", "#!/bin/sh\n", true);
        ASSERT_EQ(b.open("codex_cli", "go"), LaunchOutcome(Launched{})) << c.terminal;
        auto const record = test::wait_for_record(b.record());
        ASSERT_TRUE(record) << c.terminal;
        Value expected = Value::array();
        for (auto o : c.options) {
            if (auto at = o.find("DIR"); at != std::string::npos) o.replace(at, 3, b.repo.main().string());
            expected.push_back(o);
        }
        // The tail is the same for each terminal. For xterm the full list is -e, the path of
        // codex, "--" and go. The elements are spelled as std::string because a braced list in a
        // range-for needs a single type.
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
    // The last two cases show that the prompt is checked before the program is looked up, since
    // neither `claude` nor `codex` exists here. Only the first carries a command, as only there is
    // a prompt to put in it.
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
    forget_program_cache();
    // With the tool found and no terminal, the person still gets the command, and it names the
    // program as configured, not by its path in bin().
    EXPECT_EQ(b.open("claude_code", "Fix the login page"),
              LaunchOutcome(LaunchFailed{"no terminal program was found on this computer", command}));
}

// Every path under `root`, sorted, with the content of each file.
std::vector<std::string> tree_of(fs::path const& root) {
    std::vector<std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto line = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file()) line += " = " + test::read_text(entry.path());
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each case makes a clone fail at a different stage, then compares the clone root with a snapshot
// taken before the first.
TEST(CloneRepository, AFailedCloneTakesAwayWhatItMadeAndNothingElse) {
    test::TempDir dir;
    auto const root = dir.path() / "repos";
    // These two stand in the way on purpose: team is an owner folder that must survive a failed
    // clone into it, and taken is a file at the very path a clone is aimed at.
    test::write_file(root / "team" / "other" / "README", "a clone of its own\n");
    test::write_file(root / "taken", "a person's file\n");
    auto const missing = (dir.path() / "nowhere").string();
    // The host part decodes to -oProxyCommand=touch. Git refuses a host that starts with a dash,
    // because ssh would read it as an option, so this fails without any network.
    std::string const refused = "ssh://-oProxyCommand%3Dtouch/x/y";
    // A git that gets as far as the target's folder, then fails.
    auto const stand_in = dir.path() / "stand-in";
    // The script takes its fourth argument as the target folder, so it must be kept in step with
    // the order in which clone_repository passes its arguments to git.
    test::write_file(stand_in / "git", "#!/bin/sh\nmkdir -p \"$4/.git/objects\" && echo half > \"$4/.git/HEAD\"\n"
                                       "echo 'fatal: the connection broke off' >&2\nexit 128\n", true);
    char const* path = std::getenv("PATH");
    std::string const stand_in_path = stand_in.string() + ":" + (path ? path : "/usr/bin:/bin");
    struct Case {
        char const* name;
        std::string remote;
        char const* target;
        bool half_clone;
    };
    // For x/y and acme/app the owner folder has to go as well, as it was not there before; for
    // team/new only new may go. The last case must leave the file taken with its content.
    Case const cases[] = {
        {"an address git refuses", refused, "x/y", false},
        {"a source that is not there", missing, "acme/app", false},
        {"an owner folder that was there", refused, "team/new", false},
        {"git leaves a half clone", "https://example.com/acme/app.git", "acme/app", true},
        {"a target that was there", missing, "taken", false},
    };
    // One snapshot serves all cases, since each has to leave the tree as it found it; something
    // left behind by one would fail the later ones too.
    auto const before = tree_of(root);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round, so PATH is back to normal before the next case. The cache is
        // cleared after the change, or the git found in an earlier round would be run again.
        std::optional<test::ScopedEnv> env;
        if (c.half_clone) env.emplace("PATH", stand_in_path.c_str());
        forget_program_cache();
        auto const cloned = clone_repository(c.remote, root / c.target, {});
        ASSERT_FALSE(cloned);
        EXPECT_TRUE(cloned.error().text.starts_with("git clone failed: ")) << cloned.error().text;
        EXPECT_EQ(tree_of(root), before);
    }
    forget_program_cache();
    // The name the refused address would have taken is free for the repository that has it.
    auto const target = paths::clone_target_for(
        paths::OpenLink{.tool = paths::OpenTool::vscode, .repo = "https://example.com/x"},
        {.clone_roots = {root}, .clone_on_demand = true});
    // The message is built only when the check fails, so error() is not read on a good result.
    EXPECT_TRUE(target) << target.error().text();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
