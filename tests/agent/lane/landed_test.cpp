// ctest-label: lanes
#include "helper/agent-host/src/lane/landed.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "test_support/git_repo.h"
#include "test_support/wire.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

namespace PALVENOR_TEST_UNIT {

// A repository "shop" with its worktrees folder beside it.
struct LandedBench {
    // Must stay the first member: the three paths below are initialised from it, and members are
    // built in order of declaration.
    test::GitRepo git{"shop"};
    fs::path repo = git.main();
    fs::path lanes = git.root() / "shop.worktrees";
    // Linked worktrees share this git folder, so the markers, the history and info/exclude written
    // here count for each of them.
    fs::path common = repo / ".git";

    // The host log outlives a single test, so lines left by an earlier one are dropped before a
    // test compares the log exactly.
    LandedBench() { test::HostLogs::get().take(); }

    // A task worktree on a new branch with one commit of its own.
    fs::path task(std::string const& branch, fs::path folder = {}) const {
        // The leaf also names the committed file, the marker and the history file, so two branches
        // with the same leaf would collide in one bench.
        if (folder.empty()) folder = lanes / branch_leaf(branch);
        git.add_worktree(folder, branch);
        // Exactly one commit, because mark_landed takes the branch's first parent as the base of
        // the landed work.
        git.commit_file(folder, branch_leaf(branch) + ".txt", "work\n", "work on " + branch);
        return folder;
    }
    // The branch's work in the main branch, by a fast-forward of the main checkout.
    void merge(std::string const& branch) const { git.git(repo, {"merge", "-q", "--ff-only", branch}); }
    // The marker and the history line the landing script writes when the branch lands.
    void mark_landed(std::string const& branch) const {
        auto const leaf = branch_leaf(branch);
        auto const head = git.git(repo, {"rev-parse", branch});
        auto const base = git.git(repo, {"rev-parse", branch + "~1"});
        // The marker holds only the newest head and is overwritten, while the history below gains
        // a "base head" line at each landing.
        test::write_file(common / "palvenor" / "landed" / leaf, head + "\n");
        auto const history = common / "palvenor" / "history" / leaf;
        test::write_file(history, test::read_text(history) + base + " " + head + "\n");
    }
    // The merge is fast-forward only, so it fails once main has a commit the branch lacks. A test
    // that lands two branches therefore starts the second after the first has landed.
    void land(std::string const& branch) const {
        merge(branch);
        mark_landed(branch);
    }
    bool has_branch(std::string const& name) const {
        // The full refs/heads/ name keeps a tag or a remote branch of the same name from counting,
        // and --quiet turns a missing branch into a plain non-zero exit code.
        return test::git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).code == 0;
    }
    bool marked(std::string const& branch) const { return fs::exists(common / "palvenor" / "landed" / branch_leaf(branch)); }
    static void age(fs::path const& worktree, std::chrono::hours hours) {
        // In a linked worktree .git is a small file that points to the shared git folder. Its time
        // stands for the worktree's age, so writing other files afterwards doesn't make the
        // worktree young again.
        test::age_file(worktree / ".git", hours);
    }
};

TEST(LandedWork, ALaneIsReadyWhenCleanAndItsWorkNeedsNoLandingOrHasLanded) {
    LandedBench b;
    auto const lane = b.lanes / "lane-1";
    b.git.add_worktree(lane, "task-1");
    struct Step {
        char const* name;
        std::function<void()> change;
        CleanIsEnough clean_is_enough;
        bool ready;
    };
    // The steps run in order on one worktree and each builds on the state the last one left. Step
    // three changes nothing on disk: the same unlanded commit passes only because the flag is now
    // Yes. In the last step the marker is still there, yet the edit to a.txt makes the lane not
    // ready even with that flag.
    Step const steps[] = {
        {"at the main branch's tip, no marker", [] {}, CleanIsEnough::No, true},
        {"one commit not landed", [&] { b.git.commit_file(lane, "a.txt", "a\n", "a"); }, CleanIsEnough::No, false},
        {"a clean worktree is enough", [] {}, CleanIsEnough::Yes, true},
        {"its marker written", [&] { b.mark_landed("task-1"); }, CleanIsEnough::No, true},
        {"an untracked file does not count", [&] { test::write_file(lane / "new.txt", "x\n"); }, CleanIsEnough::No, true},
        {"a changed tracked file does", [&] { test::write_file(lane / "a.txt", "b\n"); }, CleanIsEnough::Yes, false},
    };
    for (auto const& s : steps) {
        s.change();
        EXPECT_EQ(lane_work_landed(lane, "task-1", s.clean_is_enough), s.ready) << s.name;
    }
    // A folder that doesn't exist is not ready, even where a clean worktree would be enough.
    EXPECT_FALSE(lane_work_landed(b.git.root() / "gone", "task-1", CleanIsEnough::Yes));
}

TEST(LandedWork, CleanLandedRemovesAMergedWorktreeOnly) {
    LandedBench b;
    auto const unmerged = b.task("task/unmerged");
    // This branch has neither a merge nor a marker, so the call must refuse and leave the folder
    // alone.
    EXPECT_FALSE(clean_landed(unmerged, KeepBranches::No));
    EXPECT_TRUE(fs::exists(unmerged));

    // Both settings run in one bench, so the branch name differs per round: task/done-deleted,
    // then task/done-kept.
    for (auto const keep : {KeepBranches::No, KeepBranches::Yes}) {
        auto const branch = fmt::format("task/done-{}", keep == KeepBranches::Yes ? "kept" : "deleted");
        auto const done = b.task(branch);
        b.land(branch);
        // The pattern makes build/ ignored, and git removes a worktree that holds ignored files
        // without being forced. Without it out.o would be untracked and the removal would be
        // refused, as for draft.txt below.
        test::write_file(b.common / "info" / "exclude", "build/\n");
        test::write_file(done / "build" / "out.o", "ignored output\n");  // goes with the worktree
        EXPECT_TRUE(clean_landed(done, keep)) << branch;
        EXPECT_FALSE(fs::exists(done)) << branch;
        EXPECT_EQ(b.has_branch(branch), keep == KeepBranches::Yes) << branch;
        EXPECT_FALSE(b.marked(branch)) << branch;
        EXPECT_TRUE(fs::exists(b.common / "palvenor" / "history" / branch_leaf(branch))) << "history stays";
    }

    // Files in no commit: git refuses, and nothing forces it.
    auto const held = b.task("task/held");
    b.land("task/held");
    test::write_file(held / "draft.txt", "not committed\n");
    EXPECT_FALSE(clean_landed(held, KeepBranches::No));
    EXPECT_TRUE(fs::exists(held / "draft.txt"));
    // A refused removal must leave the branch as well, not only the files.
    EXPECT_TRUE(b.has_branch("task/held"));

    auto const detached = b.lanes / "detached";
    // A detached worktree has no branch and so no marker. It sits on a commit main already has, so
    // nothing is lost when it goes.
    b.git.git(b.repo, {"worktree", "add", "-q", "--detach", detached.string()});
    EXPECT_TRUE(clean_landed(detached, KeepBranches::No));
    EXPECT_FALSE(fs::exists(detached));
}

TEST(LandedWork, TheSweepRemovesLandedAndStaleWorktreesThatNothingHolds) {
    struct Case {
        char const* name;
        // Makes the worktree of branch "task/x" and answers the protection lists (stale, landed).
        std::function<std::pair<Paths, Paths>(LandedBench&)> make;
        KeepBranches keep;
        bool removed;
    };
    // The branch is merged but gets no marker, so age alone can make the sweep take this worktree.
    auto const stale = [](LandedBench& b, std::chrono::hours hours) {
        auto const wt = b.task("task/x");
        b.merge("task/x");
        LandedBench::age(wt, hours);
        return wt;
    };
    Case const cases[] = {
        {"stale 25 h, merged", [&](LandedBench& b) { stale(b, 25h); return std::pair<Paths, Paths>{}; }, KeepBranches::No, true},
        {"stale 25 h, branches kept", [&](LandedBench& b) { stale(b, 25h); return std::pair<Paths, Paths>{}; },
         KeepBranches::Yes, true},
        {"23 h is not stale", [&](LandedBench& b) { stale(b, 23h); return std::pair<Paths, Paths>{}; }, KeepBranches::No,
         false},
        {"stale with a modified tracked file",
         [&](LandedBench& b) {
             // The edit comes after the ageing and doesn't touch .git, so the worktree is still 25
             // h old and only the changed file keeps it.
             test::write_file(stale(b, 25h) / "README", "edited\n");
             return std::pair<Paths, Paths>{};
         },
         KeepBranches::No, false},
        {"stale, not merged",
         [&](LandedBench& b) {
             LandedBench::age(b.task("task/x"), 25h);
             return std::pair<Paths, Paths>{};
         },
         KeepBranches::No, false},
        {"stale outside the worktrees folder",
         [&](LandedBench& b) {
             // Age counts only inside the worktrees folder. The landed case below uses the same
             // outside folder and is removed, because a landed marker counts anywhere.
             auto const wt = b.task("task/x", b.git.root() / "elsewhere" / "x");
             b.merge("task/x");
             LandedBench::age(wt, 25h);
             return std::pair<Paths, Paths>{};
         },
         KeepBranches::No, false},
        {"landed outside the worktrees folder",
         [&](LandedBench& b) {
             b.task("task/x", b.git.root() / "elsewhere" / "x");
             b.land("task/x");
             return std::pair<Paths, Paths>{};
         },
         KeepBranches::No, true},
        {"landed, not merged",
         [&](LandedBench& b) {
             b.task("task/x");
             // A marker without the merge: main lacks the commit, so the marker alone must not
             // cost the branch its work.
             b.mark_landed("task/x");
             return std::pair<Paths, Paths>{};
         },
         KeepBranches::No, false},
        {"landed, a busy folder inside it",
         [&](LandedBench& b) {
             auto const wt = b.task("task/x");
             b.land("task/x");
             // Git doesn't see an empty folder, so the worktree stays clean and only the entry in
             // the landed list can hold it. An entry below the worktree protects the whole of it.
             fs::create_directories(wt / "src");
             return std::pair<Paths, Paths>{{}, {wt / "src"}};
         },
         KeepBranches::No, false},
        {"landed, a folder inside it only in the stale list",
         [&](LandedBench& b) {
             auto const wt = b.task("task/x");
             b.land("task/x");
             // The stale list doesn't protect landed work. The landed list names a missing folder
             // and the main checkout, and as neither lies inside the worktree, neither holds it.
             return std::pair<Paths, Paths>{{wt}, {b.git.root() / "missing", b.repo}};
         },
         KeepBranches::No, true},
        {"stale, its folder in the stale list",
         [&](LandedBench& b) { return std::pair<Paths, Paths>{{stale(b, 25h) / "." / ""}, {}}; }, KeepBranches::No,
         false},
        {"landed with only ignored build output",
         [&](LandedBench& b) {
             auto const wt = b.task("task/x");
             b.land("task/x");
             test::write_file(b.common / "info" / "exclude", "build/\n");
             test::write_file(wt / "build" / "out.o", "object\n");
             return std::pair<Paths, Paths>{};
         },
         KeepBranches::No, true},
    };
    for (auto const& c : cases) {
        // A fresh repository per case, since each one reuses the branch task/x.
        LandedBench b;
        auto const [keep_stale, keep_landed] = c.make(b);
        auto const listed = list_worktrees(b.repo);
        ASSERT_TRUE(listed && listed->size() == 2) << c.name;
        // Git lists the main checkout first, so the second entry is the task's worktree. The path
        // is taken before the sweep, which may delete the folder.
        auto const path = (*listed)[1].path;
        auto const removed = sweep_landed_worktrees(b.repo, keep_stale, keep_landed, c.keep);
        EXPECT_EQ(removed, c.removed ? std::vector<std::string>{path} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(fs::exists(path), !c.removed) << c.name;
        // The branch goes only together with its worktree, and only when branches aren't kept.
        EXPECT_EQ(b.has_branch("task/x"), !c.removed || c.keep == KeepBranches::Yes) << c.name;
        if (c.removed) EXPECT_FALSE(b.marked("task/x")) << c.name;
        // Neither a removal nor any of these reasons to stay writes a log line.
        EXPECT_EQ(test::HostLogs::get().take(), std::vector<std::string>{}) << c.name;
    }
}

TEST(LandedWork, AWorktreeIsStaleOnlyAfterMoreThanADayInWholeSeconds) {
    auto const now = fs::file_time_type::clock::now();
    struct Case {
        char const* name;
        fs::file_time_type::duration age;
        bool stale;
    };
    // The age is cut to whole seconds and must then exceed 86,400: 86,400.999 s becomes 86,400 and
    // is not stale, while 86,401 s is. A time in the future gives a negative age, which is never
    // stale.
    Case const cases[] = {
        {"a day exactly", 86'400s, false},
        {"a day and most of a second", 86'400s + 999ms, false},
        {"a day and a second", 86'401s, true},
        {"25 h", 25h, true},
        {"23 h", 23h, false},
        {"just changed", 0s, false},
        {"in the future", -86'401s, false},
    };
    for (auto const& c : cases) EXPECT_EQ(stale_at(now - c.age, now), c.stale) << c.name;
}

TEST(LandedWork, ALandedWorktreeWithFilesInNoCommitStaysAndIsNamedOnce) {
    LandedBench b;
    auto const held = b.task("task/held");
    b.land("task/held");
    // Untracked and not ignored, so git refuses to remove the worktree, unlike one with build
    // output only.
    test::write_file(held / "notes" / "draft.txt", "the person's notes\n");
    auto const other = b.task("task/other");
    b.land("task/other");

    // One worktree that can't go doesn't stop the sweep: the other is removed in the same call.
    EXPECT_EQ(sweep_landed_worktrees(b.repo, {}, {}, KeepBranches::No), std::vector<std::string>{other.string()});
    EXPECT_EQ(test::read_text(held / "notes" / "draft.txt"), "the person's notes\n");
    EXPECT_TRUE(b.has_branch("task/held"));
    EXPECT_TRUE(b.marked("task/held"));
    auto const line = "agent host: the landed worktree " + held.string() + " keeps files that are in no commit; it stays";
    EXPECT_EQ(test::HostLogs::get().take(), std::vector<std::string>{line});

    // Later sweeps keep it without another word.
    EXPECT_EQ(sweep_landed_worktrees(b.repo, {}, {}, KeepBranches::No), std::vector<std::string>{});
    // The take above emptied the log, so an empty list here proves the second sweep added nothing.
    EXPECT_EQ(test::HostLogs::get().take(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(held / "notes" / "draft.txt"));
}

TEST(LandedWork, MarkersAreLookedForInTheSharedGitFolder) {
    LandedBench b;
    auto const wt = b.task("task/x");
    EXPECT_FALSE(has_landed_markers(wt));
    fs::create_directories(b.common / "palvenor" / "landed");
    // An empty marker folder is not enough; there must be a marker in it.
    EXPECT_FALSE(has_landed_markers(wt));
    b.mark_landed("task/x");
    EXPECT_TRUE(has_landed_markers(wt));
    EXPECT_TRUE(has_landed_markers(b.repo));
    // The folder around the repository is not a checkout itself, so the answer is no rather than
    // an error.
    EXPECT_FALSE(has_landed_markers(b.git.root()));
}

}  // namespace PALVENOR_TEST_UNIT
