// ctest-label: lanes
#include "helper/agent-host/src/lane/git.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/lane/worktrees.h"
#include "test_support/git_repo.h"
#include "test_support/files.h"
#include "test_support/processes.h"
#include "test_support/serving.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// The landing script handed to the worktree functions. These tests never land, so one that only
// succeeds is enough.
constexpr std::string_view kScript = "#!/bin/sh\nexit 0\n";

using test::lines_of;

TEST(LaneGit, RunsGitQuietlyAndReportsItsFailures) {
    test::GitRepo git;
    auto const repo = git.main();
    // A German locale and a foreign GIT_DIR are set in this process to show that neither reaches
    // git: the first would translate the messages compared below, the second would point git at a
    // repository that does not exist.
    test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    test::ScopedEnv redirect("GIT_DIR", (git.root() / "elsewhere").c_str());

    // The output loses its trailing line end only.
    auto const top = run_lane_git(repo / ".git" / "..", {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(top) << top.error().text;
    EXPECT_EQ(*top, repo.string());
    auto const message = run_lane_git(repo, {"log", "-1", "--format=  %s  %n%n"});
    ASSERT_TRUE(message) << message.error().text;
    // The two leading spaces survive, while the spaces and line ends after the subject are gone.
    EXPECT_EQ(*message, "  start");

    // What git's children see: no prompts, untranslated messages, no optional locks, our PATH.
    auto const env = run_lane_git(repo, {"-c", "alias.env-of=!env", "env-of"});
    ASSERT_TRUE(env) << env.error().text;
    auto const vars = lines_of(*env);
    auto const has = [&](std::string const& line) { return std::ranges::find(vars, line) != vars.end(); };
    EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
    EXPECT_TRUE(has("LC_ALL=C"));
    EXPECT_TRUE(has("GIT_OPTIONAL_LOCKS=0"));
    auto const path = std::ranges::find_if(vars, [](auto const& v) { return v.starts_with("PATH="); });
    ASSERT_NE(path, vars.end());
    EXPECT_TRUE(path->ends_with(child_path())) << *path;  // git puts its own folder first

    auto const failed = run_lane_git(repo, {"rev-parse", "--verify", "no-such-branch"});
    ASSERT_FALSE(failed);
    // The error is built from the arguments and what git wrote to stderr, without its line end.
    EXPECT_EQ(failed.error().text, "git rev-parse --verify no-such-branch failed: fatal: Needed a single revision");

    // Commands that write a working tree get the long limit and queries the short one. For
    // "worktree" the second word decides: add and remove get 600 s, list gets 30 s.
    EXPECT_EQ(git_limit_for({"checkout", "-q", "x"}, {}), 600s);
    EXPECT_EQ(git_limit_for({"worktree", "add", "x"}, {}), 600s);
    EXPECT_EQ(git_limit_for({"worktree", "remove", "x"}, {}), 600s);
    EXPECT_EQ(git_limit_for({"worktree", "list", "--porcelain"}, {}), 30s);
    EXPECT_EQ(git_limit_for({"status", "--porcelain"}, {}), 30s);
}

TEST(LaneGit, WithoutGitTheRunSaysSo) {
    test::TempDir empty;
    // The search path holds one empty folder, so starting git fails with the system's "no such
    // file" error and git never runs.
    test::ScopedEnv path("PATH", empty.path().c_str());
    auto const missing = run_lane_git(empty.path(), {"status"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "git is not available: No such file or directory (os error 2)");
}

// Each bulk name takes 18 bytes with its line end, so the list is about 360,000 bytes, far more
// than a Linux pipe holds by default. The output has to be drained while git runs, or git would
// block until its limit.
TEST(LaneGit, ReadsTwentyThousandBranchesWhole) {
    test::GitRepo git;
    auto const repo = git.main();
    auto const tip = git.head(repo);
    std::string refs;
    // Padding to five digits makes the order by name the order by number, so the first and last
    // lines are known.
    for (int i = 0; i < 20'000; ++i) refs += fmt::format("create refs/heads/bulk/branch-{:05} {}\n", i, tip);
    refs += fmt::format("create refs/heads/zz-last {}\n", tip);
    // One update-ref run creates the refs from its input, instead of one git process for each
    // branch.
    test::git_ok(repo, {"update-ref", "--stdin"}, {}, refs);
    // Packed, as git keeps many refs. Sorting twenty thousand of them by date still takes git over half
    // a minute on a loaded machine: the limits here are generous, as what is read is the point.
    test::git_ok(repo, {"pack-refs", "--all"});
    GitLimits const generous{.query = 300s, .change = 300s};

    auto const listed = run_lane_git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}, generous);
    ASSERT_TRUE(listed) << listed.error().text;
    auto const lines = lines_of(*listed);
    // The 20,000 bulk branches, zz-last and main.
    ASSERT_EQ(lines.size(), 20'002u);
    EXPECT_EQ(lines.front(), "bulk/branch-00000");
    EXPECT_EQ(lines.back(), "zz-last");
    // The branch choice sees the last line too: the existing branch is checked out, not made anew.
    auto const made = recreate_lane_worktree(repo, "", "zz-last", kScript, generous);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->branch, "zz-last");
}

// A lane worktree whose next checkout runs the repository's post-checkout hook.
struct HookBench {
    // Declared first, because the paths below are initialized from it.
    test::GitRepo git;
    fs::path repo = git.main();
    fs::path lane;
    fs::path common = repo / ".git";
    // A constructor cannot use gtest's fatal assertions, so a failed open leaves `lane` empty and
    // each test checks that first.
    HookBench() {
        auto const opened = open_lane_worktree(repo, "lane-1", kScript);
        if (opened) lane = opened->path;
    }
    // Hooks belong to the shared git folder, so one written here also runs for a checkout in the
    // lane. It must be written after the lane is opened, or opening the lane could run it.
    void hook(std::string const& body) const {
        test::write_file(common / "hooks" / "post-checkout", "#!/bin/sh\n" + body, true);
    }
    pid_t pid_in(std::string const& name) const {
        // Stays -1 when the file cannot be opened, and becomes 0 when it holds no number; the
        // caller's check for a pid above 0 catches both.
        pid_t pid = -1;
        std::ifstream(git.root() / name) >> pid;
        return pid;
    }
    // Any lock file git left in the repository's shared folder (the lane's own folder is inside it).
    std::vector<fs::path> locks() const {
        std::vector<fs::path> out;
        for (auto const& entry : fs::recursive_directory_iterator(common))
            if (entry.path().extension() == ".lock") out.push_back(entry.path());
        return out;
    }
};

TEST(LaneGit, AHookPastTheLimitIsAskedToStopThenKilledAfterTheGrace) {
    struct Case {
        char const* name;
        char const* trap;  // a hook that ignores SIGTERM holds on until SIGKILL
        GitLimits limits;
        bool waits_out_the_grace;
    };
    // The first case must end after 1 s but before 1 + 30 = 31 s, which shows that the grace is
    // not waited out once the hook has gone. The second can end only by SIGKILL, so it takes at
    // least 1 + 2 = 3 s.
    Case const cases[] = {
        {"a hook that stops when asked", "", GitLimits{.query = 30s, .change = 1s, .grace = 30s}, false},
        {"a hook that ignores the request", "trap '' TERM\n", GitLimits{.query = 30s, .change = 1s, .grace = 2s}, true},
    };
    for (auto const& c : cases) {
        HookBench b;
        ASSERT_FALSE(b.lane.empty());
        // $$ is the hook's shell and $PPID the git that started it. The hook's pid is written
        // first, so a filled git.pid means that hook.pid is there too. An ignored signal stays
        // ignored in child programs, so with the trap the sleep holds out against SIGTERM as well.
        b.hook(fmt::format("echo $$ > '{0}/hook.pid'\necho $PPID > '{0}/git.pid'\n{1}sleep 120\n", b.git.root().string(),
                           c.trap));
        auto const start = std::chrono::steady_clock::now();
        auto const ran = checkout_task_branch(b.lane, "", "task-1", "", KeepBranches::Yes, c.limits);
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(ran) << c.name;
        EXPECT_EQ(ran.error().text, "git checkout --quiet -b task-1 main did not finish within 1 s") << c.name;
        EXPECT_GE(took, c.limits.change) << c.name;
        if (c.waits_out_the_grace) EXPECT_GE(took, c.limits.change + c.limits.grace) << c.name;
        else EXPECT_LT(took, c.limits.change + c.limits.grace) << c.name;
        // Nothing of the run is left: not git, not its hook, not a lock.
        ASSERT_GT(b.pid_in("git.pid"), 0) << c.name;
        EXPECT_TRUE(test::process_ended(b.pid_in("git.pid"))) << c.name;
        EXPECT_TRUE(test::process_ended(b.pid_in("hook.pid"))) << c.name;
        EXPECT_EQ(b.locks(), std::vector<fs::path>{}) << c.name;
    }
}

// The server answers each GET with a request for a password. With prompts off, the git inside the
// hook must give up instead of waiting for someone to type.
TEST(LaneGit, AHookThatWouldAskForAPasswordFailsAtOnce) {
    httplib::Server server;
    // Atomic, as the handler runs on the server's thread while the test reads the count.
    std::atomic<int> asked{0};
    server.Get(".*", [&](httplib::Request const&, httplib::Response& res) {
        ++asked;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"repos\"");
    });
    test::ServingThread serving;
    int const port = serving.start(server);

    {
        HookBench b;
        ASSERT_FALSE(b.lane.empty());
        // The exit status of a post-checkout hook becomes that of git checkout, so the failed
        // ls-remote shows up as a failed checkout.
        b.hook(fmt::format("git ls-remote http://127.0.0.1:{}/repo.git\n", port));
        auto const start = std::chrono::steady_clock::now();
        auto const ran = checkout_task_branch(b.lane, "", "task-1", "", KeepBranches::Yes,
                                              GitLimits{.query = 120s, .change = 120s, .grace = 5s});
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(ran);
        EXPECT_TRUE(ran.error().text.starts_with("git checkout --quiet -b task-1 main failed: ")) << ran.error().text;
        EXPECT_NE(ran.error().text.find("terminal prompts disabled"), std::string::npos) << ran.error().text;
        // Half the limit of 120 s, so the run ended by itself and was not stopped.
        EXPECT_LT(took, 60s);
        // Shows that the hook did reach the server and did not fail earlier for another reason.
        EXPECT_GE(asked.load(), 1);
    }
    serving.stop();
}

}  // namespace PALVENOR_TEST_UNIT
