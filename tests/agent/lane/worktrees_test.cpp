// ctest-label: lanes
#include "helper/agent-host/src/lane/worktrees.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "test_support/git_repo.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// Runs the worktree functions against real git repositories and compares their answers with what
// git and the disk then show. A lane's worktree is first opened detached beside the main checkout,
// and is later switched from one task branch to the next, while a task can also get a worktree of
// its own named after its branch. Opening either kind also installs the landing script in the git
// folder that the worktrees share. Refusals are checked by their exact text or its beginning, and
// several tests then check that nothing was left behind.
constexpr std::string_view kScript = "#!/bin/sh\n# lands the task's branch\nexit 0\n";

struct Worktrees : ::testing::Test {
    test::GitRepo git{"shop"};
    fs::path repo = git.main();
    // The sibling folder that worktrees_folder derives from the checkout: its own path with
    // ".worktrees" added.
    fs::path lanes = git.root() / "shop.worktrees";
    fs::path land_sh = repo / ".git" / "palvenor" / "land.sh";

    // git prints nothing for a detached HEAD, so an empty string means "on no branch".
    std::string branch_of(fs::path const& dir) const { return git.git(dir, {"branch", "--show-current"}); }
    // The full refs/heads/ name keeps a remote-tracking branch or a tag of the same name from
    // counting as a local branch.
    bool has_branch(std::string const& name) const {
        return test::git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).code == 0;
    }
    // Counts the main checkout as well, so a repository with one lane gives 2. A failed listing
    // gives 0, which no test expects.
    std::size_t worktree_count() const {
        auto const listed = list_worktrees(repo);
        return listed ? listed->size() : 0;
    }
};

TEST_F(Worktrees, ListsTheMainCheckoutFirstWithBranchesAndTheCommonFolder) {
    git.add_worktree(lanes / "task-a", "task/a");
    git.git(repo, {"worktree", "add", "-q", "--detach", (lanes / "loose").string()});
    auto const listed = list_worktrees(lanes / "task-a");
    ASSERT_TRUE(listed) << listed.error().text;
    // The detached worktree has an empty branch. It was added last yet comes before task-a, so
    // callers may rely on the main checkout being first but not on the order of adding.
    EXPECT_EQ(*listed, (std::vector<WorktreeEntry>{{repo.string(), "main"}, {(lanes / "loose").string(), ""},
                                                   {(lanes / "task-a").string(), "task/a"}}));
    auto const common = git_common_dir(lanes / "task-a");
    ASSERT_TRUE(common) << common.error().text;
    EXPECT_EQ(*common, fs::canonical(repo / ".git"));

    // The folder that holds the checkout is itself outside the repository. The error carries the
    // command that was run and then git's own message.
    auto const not_repo = list_worktrees(git.root());
    ASSERT_FALSE(not_repo);
    EXPECT_TRUE(not_repo.error().text.starts_with("git worktree list --porcelain failed: fatal: not a git repository"))
        << not_repo.error().text;
}

TEST_F(Worktrees, NamesFollowTheRule) {
    struct Case {
        std::string name;
        bool usable;
    };
    // The rule is narrower than git's own: it also refuses non-ASCII letters, which git allows,
    // and stops at 120 characters. Dots and slashes are fine inside a name, but not doubled, and
    // not at either end.
    Case const cases[] = {
        {"lane-e71fa2190541", true}, {"feature/login", true}, {"ABC-12_x.y", true},  {std::string(120, 'a'), true},
        {std::string(121, 'a'), false}, {"", false},         {"-x", false},         {".x", false},
        {"/x", false},               {"x.", false},          {"x/", false},         {"a..b", false},
        {"a//b", false},             {"x.lock", false},      {"a b", false},        {"caf\xC3\xA9", false},
        {"a~b", false},              {"a:b", false},
    };
    for (auto const& c : cases) EXPECT_EQ(valid_git_name(c.name), c.usable) << c.name;
    // The leaf is the whole name with its slashes turned into dashes, not just the last part, so
    // task/a/b and other/b do not end up with the same folder or marker.
    EXPECT_EQ(branch_leaf("task/a/b"), "task-a-b");
    EXPECT_EQ(worktrees_folder("/code/shop"), fs::path("/code/shop.worktrees"));
    EXPECT_EQ(worktrees_folder("/code/shop/"), fs::path("/code/shop.worktrees"));
    // The root folder has no name to which the suffix could be added.
    EXPECT_EQ(worktrees_folder("/"), std::nullopt);
}

TEST_F(Worktrees, ALaneWorktreeIsAddedDetachedOnceAndFoundAfterwards) {
    auto const first = open_lane_worktree(repo, "lane-e71fa2190541", kScript);
    ASSERT_TRUE(first) << first.error().text;
    // The fields are the worktree's path, its branch, the main checkout's branch, the main
    // checkout, and whether this call created the worktree.
    EXPECT_EQ(*first, (WorktreeInfo{lanes / "lane-e71fa2190541", "", "main", repo, true}));
    EXPECT_EQ(test::read_text(land_sh), kScript);
    EXPECT_EQ(git.head(lanes / "lane-e71fa2190541"), git.head(repo));
    EXPECT_EQ(branch_of(lanes / "lane-e71fa2190541"), "");

    // From the lane's own worktree; the worktree is on whatever branch a task left it.
    git.git(lanes / "lane-e71fa2190541", {"checkout", "-q", "-b", "task-1"});
    // Called from inside the lane, it must still resolve to the main checkout. Otherwise the new
    // folder would be placed beside the lane instead of being recognised as the lane itself.
    auto const again = open_lane_worktree(lanes / "lane-e71fa2190541", "lane-e71fa2190541", kScript);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, (WorktreeInfo{lanes / "lane-e71fa2190541", "task-1", "main", repo, false}));
    EXPECT_EQ(worktree_count(), 2u);
}

TEST_F(Worktrees, OpeningALaneRefusesWhatItCannotUse) {
    // Names are refused before git runs: the folder is no repository at all.
    for (std::string const name : {"a/b", "x.lock", "", "-x"}) {
        // "a/b" is a usable branch name but not a usable lane folder, because a lane's name must
        // be a single folder.
        auto const refused = open_lane_worktree(git.root(), name, kScript);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, "not a usable lane folder: " + name);
    }

    // A plain folder where the lane's worktree goes: pruned around, then refused.
    fs::create_directories(lanes / "lane-1" / "stuff");
    auto const occupied = open_lane_worktree(repo, "lane-1", kScript);
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error().text, (lanes / "lane-1").string() + " exists and is not this lane's worktree");

    // A lane worktree removed by hand but still registered: git's refusal is the answer.
    ASSERT_TRUE(open_lane_worktree(repo, "lane-2", kScript));
    // Deleting the folder leaves its entry in the repository's git folder, and git will not add a
    // worktree at a path that is still registered.
    fs::remove_all(lanes / "lane-2");
    auto const registered = open_lane_worktree(repo, "lane-2", kScript);
    ASSERT_FALSE(registered);
    // The command names the branch main as the starting point, taken from the main checkout. That
    // is why a detached main checkout has to be refused below.
    EXPECT_TRUE(registered.error().text.starts_with("git worktree add --quiet --detach " + (lanes / "lane-2").string() +
                                                    " main failed: fatal: "))
        << registered.error().text;

    // A detached main checkout: nothing is written, not even the landing script.
    fs::remove_all(repo / ".git" / "palvenor");
    git.git(repo, {"checkout", "-q", "--detach"});
    // Both calls have run before the loop body starts. The palvenor folder was removed first
    // because the earlier opens in this test had already written the script there.
    for (auto const& opened : {open_lane_worktree(repo, "lane-3", kScript), recreate_lane_worktree(repo, "", "t", kScript)}) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text, repo.string() + " is on a detached HEAD, so there is no branch to work from");
    }
    EXPECT_FALSE(fs::exists(land_sh));
    EXPECT_FALSE(fs::exists(lanes / "lane-3"));
}

TEST_F(Worktrees, ATaskWorktreeIsNamedAfterItsBranchsLeaf) {
    // An empty folder is enough to make the name count as taken, and the next free one gets the
    // suffix -2.
    fs::create_directories(lanes / "feature-login");  // taken on disk
    auto const made = recreate_lane_worktree(repo, "", "feature/login", kScript);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(*made, (WorktreeInfo{lanes / "feature-login-2", "feature/login", "main", repo, true}));
    EXPECT_EQ(branch_of(lanes / "feature-login-2"), "feature/login");
    EXPECT_EQ(git.head(lanes / "feature-login-2"), git.head(repo));  // new, at the main branch's tip

    // The listed worktree of the branch is found again.
    auto const found = recreate_lane_worktree(repo, "", "feature/login", kScript);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, (WorktreeInfo{(lanes / "feature-login-2").string(), "feature/login", "main", repo, false}));

    // Its folder gone: pruned, then made again on the existing branch.
    fs::remove_all(lanes / "feature-login-2");
    // git still has the deleted worktree registered as holding feature/login and would refuse to
    // check the branch out a second time, so the prune has to come before the add. The plain name
    // is still taken on disk, which leads to -2 again.
    auto const again = recreate_lane_worktree(repo, "", "feature/login", kScript);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->path, lanes / "feature-login-2");
    EXPECT_TRUE(again->created);
    EXPECT_EQ(worktree_count(), 2u);

    auto const bad = recreate_lane_worktree(repo, "", "a..b", kScript);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "not a usable branch name: a..b");
    // x-1 alone would pass the rule. The prefix is checked as well, and the message names the
    // branch.
    auto const bad_prefix = recreate_lane_worktree(repo, "x.lock", "x-1", kScript);
    ASSERT_FALSE(bad_prefix);
    EXPECT_EQ(bad_prefix.error().text, "not a usable branch name: x-1");
}

TEST_F(Worktrees, APrefixReusesTheNewestLocalBranchOfIt) {
    // Branches off main and commits with a fixed date, so which branch is newest depends on these
    // dates and not on how fast the test runs.
    auto const on_branch = [&](std::string const& branch, std::string const& date) {
        git.git(repo, {"checkout", "-q", "-b", branch, "main"});
        git.commit_file(repo, branch + ".txt", branch, branch, date);
    };
    on_branch("ABC-12-old", "2021-01-01T00:00:00Z");
    on_branch("ABC-12-new", "2022-01-01T00:00:00Z");
    // Newer than both ABC-12 branches and also beginning with "ABC-12", so a bare comparison of
    // the beginning would pick it. The prefix has to end where the task's number ends.
    on_branch("ABC-123", "2023-01-01T00:00:00Z");  // another task's prefix
    git.git(repo, {"checkout", "-q", "main"});
    // A branch only the remote has, newer than all.
    git.bare_remote("shop.git");
    on_branch("ABC-12-remote", "2024-01-01T00:00:00Z");
    git.git(repo, {"push", "-q", "origin", "ABC-12-remote"});
    git.git(repo, {"checkout", "-q", "main"});
    git.git(repo, {"branch", "-q", "-D", "ABC-12-remote"});
    // Confirms the setup: with the local branch deleted, the remote-tracking one must still exist,
    // or the next call would prove nothing about ignoring it.
    ASSERT_EQ(test::git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/ABC-12-remote"}).code, 0);

    auto const made = recreate_lane_worktree(repo, "ABC-12", "ABC-12-task", kScript);
    ASSERT_TRUE(made) << made.error().text;
    // The branch of 2022 wins over that of 2021. The folder is named after the branch that was
    // found, not the one asked for, and created is true because the worktree is new even though
    // its branch is not.
    EXPECT_EQ(*made, (WorktreeInfo{lanes / "ABC-12-new", "ABC-12-new", "main", repo, true}));
    EXPECT_FALSE(has_branch("ABC-12-task"));

    // The main checkout on the task's branch (here through the prefix) is refused.
    fs::remove_all(lanes / "ABC-12-new");
    git.git(repo, {"worktree", "prune"});
    git.git(repo, {"checkout", "-q", "ABC-12-old"});
    // ABC-12-new still exists and is newer, yet the answer concerns ABC-12-old: a branch of the
    // prefix that is checked out in the main checkout counts before the newest one.
    auto const refused = recreate_lane_worktree(repo, "ABC-12", "ABC-12-task", kScript);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the task's branch ABC-12-old is checked out in " + repo.string() + " itself");
}

TEST_F(Worktrees, TheLandingScriptIsRewrittenOnlyWhenItDiffers) {
    ASSERT_TRUE(open_lane_worktree(repo, "lane-1", kScript));
    // Installing from a lane must reach the main repository's git folder, not the lane's own one,
    // so that the worktrees share one script.
    auto const path = install_land_script(lanes / "lane-1", kScript);
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, fs::canonical(repo / ".git") / "palvenor" / "land.sh");

    // A changed inode tells a replaced file from one overwritten in place. lstat looks at the
    // entry itself and does not follow a link.
    auto const inode = [](fs::path const& p) {
        struct stat st{};
        ::lstat(p.c_str(), &st);
        return st.st_ino;
    };
    // Unchanged: the very same file, its time kept.
    test::age_file(land_sh, 3600s);
    // The file was aged by an hour first, so even a rewrite with the same text would show as a
    // newer time.
    auto const old_time = fs::last_write_time(land_sh);
    auto const old_inode = inode(land_sh);
    ASSERT_TRUE(install_land_script(repo, kScript));
    EXPECT_EQ(fs::last_write_time(land_sh), old_time);
    EXPECT_EQ(inode(land_sh), old_inode);

    // One byte changed, or missing: written again, as a new file (a shell reading the old one keeps it).
    std::string changed(kScript);
    // The final line end becomes a space, so the length stays the same and comparing sizes alone
    // would miss the change.
    changed.back() = ' ';
    test::write_file(land_sh, changed);
    // Read after the test's own write, so the difference below can come only from the install.
    auto const changed_inode = inode(land_sh);
    ASSERT_TRUE(install_land_script(repo, kScript));
    EXPECT_EQ(test::read_text(land_sh), kScript);
    EXPECT_NE(inode(land_sh), changed_inode);
    fs::remove(land_sh);
    // Recreating a task's worktree must bring the missing script back as well, not just a direct
    // install.
    ASSERT_TRUE(recreate_lane_worktree(repo, "", "t-1", kScript));
    EXPECT_EQ(test::read_text(land_sh), kScript);

    // A link there, even to the same text, is replaced and its target left alone.
    auto const elsewhere = git.root() / "elsewhere.sh";
    test::write_file(elsewhere, kScript);
    fs::remove(land_sh);
    fs::create_symlink(elsewhere, land_sh);
    // The text differs from the one behind the link, so a write that went through the link would
    // show up in elsewhere.sh.
    ASSERT_TRUE(install_land_script(repo, "#!/bin/sh\n# newer\n"));
    EXPECT_FALSE(fs::is_symlink(land_sh));
    EXPECT_EQ(test::read_text(land_sh), "#!/bin/sh\n# newer\n");
    EXPECT_EQ(test::read_text(elsewhere), kScript);
    // The script has no execute bit for its owner, so it has to be handed to a shell instead of
    // being started by its path.
    EXPECT_EQ(fs::status(land_sh).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Starts each test with a lane already open and detached at main's tip. A failed assertion in
// SetUp keeps the test body from running, so the tests can use the lane's path without checking
// it.
struct TaskBranches : Worktrees {
    fs::path lane;
    void SetUp() override {
        auto const opened = open_lane_worktree(repo, "lane-1", kScript);
        ASSERT_TRUE(opened) << opened.error().text;
        lane = opened->path;
    }
    // Markers live in the shared git folder under the branch's leaf: task/landed-0 has its marker
    // at landed/task-landed-0.
    fs::path marker(std::string const& branch) const { return repo / ".git" / "palvenor" / "landed" / branch_leaf(branch); }
    // A marker as the landing script leaves it: the landed commit and a line end.
    void mark_landed(std::string const& branch) const {
        test::write_file(marker(branch), git.git(repo, {"rev-parse", branch}) + "\n");
    }
};

TEST_F(TaskBranches, ANewBranchStartsAtTheMainTipAndAnExistingOneIsCheckedOut) {
    test::write_file(lane / "notes.txt", "untracked: no obstacle\n");
    // The arguments are the lane, a branch prefix, the branch to use, the previous branch and
    // whether that one is kept. An empty prefix or previous branch means there is none.
    auto const fresh = checkout_task_branch(lane, "", "task/one", "", KeepBranches::Yes);
    ASSERT_TRUE(fresh) << fresh.error().text;
    // created is false although the branch is new, because the flag speaks of the worktree, which
    // was there before.
    EXPECT_EQ(*fresh, (WorktreeInfo{fs::canonical(lane), "task/one", "main", repo, false}));
    EXPECT_EQ(git.head(lane), git.head(repo));

    git.git(repo, {"branch", "task-two"});
    auto const existing = checkout_task_branch(lane, "", "task-two", "task/one", KeepBranches::Yes);
    ASSERT_TRUE(existing) << existing.error().text;
    EXPECT_EQ(existing->branch, "task-two");
    EXPECT_EQ(branch_of(lane), "task-two");
    EXPECT_TRUE(has_branch("task/one"));  // kept
}

TEST_F(TaskBranches, RefusesChangesNamesAndBranchesCheckedOutElsewhere) {
    test::write_file(lane / "README", "edited\n");
    auto const dirty = checkout_task_branch(lane, "", "task-1", "", KeepBranches::Yes);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().text, "the lane's worktree has uncommitted changes");
    // Undoes the edit, so that the refusals below come from the branches and names and not from
    // the uncommitted change.
    git.git(lane, {"checkout", "-q", "--", "README"});

    auto const in_main = checkout_task_branch(lane, "", "main", "", KeepBranches::Yes);
    ASSERT_FALSE(in_main);
    EXPECT_EQ(in_main.error().text, "the task's branch main is checked out in another worktree");
    git.add_worktree(lanes / "other", "task-9");
    // The prefix "task" matches task-9, so that branch is chosen over the requested task-10, and
    // it is task-9 that the refusal names.
    auto const in_other = checkout_task_branch(lane, "task", "task-10", "", KeepBranches::Yes);
    ASSERT_FALSE(in_other);
    EXPECT_EQ(in_other.error().text, "the task's branch task-9 is checked out in another worktree");

    auto const bad = checkout_task_branch(lane, "", "bad name", "", KeepBranches::Yes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "not a usable branch name: bad name");
    auto const gone = checkout_task_branch(git.root() / "gone", "", "task-1", "", KeepBranches::Yes);
    ASSERT_FALSE(gone);
    // The check for changes is the git command that fails here, and its failure must not be read
    // as "no changes". It leaves untracked files out, which is why notes.txt was no obstacle in
    // the test above.
    EXPECT_TRUE(gone.error().text.starts_with("git status --porcelain --untracked-files=no failed: ")) << gone.error().text;
}

TEST_F(TaskBranches, ThePreviousBranchGoesWithItsMarkerUnlessItIsTheMainBranch) {
    struct Case {
        char const* name;
        KeepBranches keep;
        bool branch_stays;
    };
    Case const cases[] = {{"branches deleted", KeepBranches::No, false}, {"branches kept", KeepBranches::Yes, true}};
    int n = 0;
    for (auto const& c : cases) {
        auto const previous = fmt::format("task/landed-{}", n);
        // The increment belongs here, after previous was named, so a round uses the same number in
        // both: task/landed-0 goes with task-next-0.
        auto const next = fmt::format("task-next-{}", n++);
        ASSERT_TRUE(checkout_task_branch(lane, "", previous, "", c.keep));
        git.commit_file(lane, previous + ".txt", "work\n", "work");
        // The main checkout is on main, so this moves main forward to the task's commit, and the
        // task's branch then holds nothing that main lacks.
        git.git(repo, {"merge", "-q", "--ff-only", previous});  // landed
        mark_landed(previous);
        mark_landed("main");
        // git will not delete a branch that a worktree has checked out, so the lane must be on the
        // next branch before the previous one can go.
        auto const switched = checkout_task_branch(lane, "", next, previous, c.keep);
        ASSERT_TRUE(switched) << c.name << ": " << switched.error().text;
        EXPECT_EQ(has_branch(previous), c.branch_stays) << c.name;
        // The marker goes in both cases. If it stayed with a kept branch, that branch would still
        // be marked as landed when work on it continues.
        EXPECT_FALSE(fs::exists(marker(previous))) << c.name;
        // The main branch as the previous one: neither deleted nor unmarked.
        ASSERT_TRUE(checkout_task_branch(lane, "", next + "-b", "main", KeepBranches::No));
        EXPECT_TRUE(has_branch("main")) << c.name;
        EXPECT_TRUE(fs::exists(marker("main"))) << c.name;
    }
}

// The switch reads the main checkout and the shared git folder from git's own files for the worktree
// where it can, and from the worktree list where they are laid out otherwise: either way it answers
// what the worktree list says.
TEST(TaskBranchLayouts, EveryLayoutAnswersTheListedMainCheckoutAndClearsTheMarker) {
    struct Case {
        char const* name;
        bool linked_path = false;       // the worktree is reached through a linked folder
        bool relative_gitfile = false;  // its ".git" file names its git folder relatively
        bool git_folder_apart = false;  // the repository's git folder is kept outside the checkout
    };
    Case const cases[] = {
        {"as git makes it"},
        {"reached through a linked folder", true},
        {"a relative .git file", false, true},
        {"the git folder kept apart", false, false, true},
    };
    for (auto const& c : cases) {
        // A fresh repository for each case, because a case rebuilds the layout on disk and the
        // next one must not inherit that.
        test::GitRepo git{"shop"};
        auto const repo = git.main();
        // Running init again on an existing repository moves its git folder to the given path and
        // leaves a ".git" file pointing there, so the shared folder is no longer the checkout's
        // own ".git".
        if (c.git_folder_apart) git.git({"init", "--quiet", "--separate-git-dir", (git.root() / "shop.git").string()});
        auto const opened = open_lane_worktree(repo, "lane-1", kScript);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().text;
        auto lane = opened->path;
        if (c.relative_gitfile) {
            auto const own = test::git_ok(lane, {"rev-parse", "--absolute-git-dir"});
            // For a lane at shop.worktrees/lane-1 the file then reads "gitdir:
            // ../../shop/.git/worktrees/lane-1". The path counts from the lane's folder, not from
            // the folder the process runs in.
            test::write_file(lane / ".git", "gitdir: " + fs::relative(own, lane).string() + "\n");
        }
        if (c.linked_path) {
            fs::create_directory_symlink(lane.parent_path(), git.root() / "via");
            lane = git.root() / "via" / lane.filename();
        }
        auto const listed = list_worktrees(lane);
        ASSERT_TRUE(listed && !listed->empty()) << c.name;
        // The expected main checkout is taken from git's list and not from the fixture, so the
        // switch is held to the same spelling of the path.
        auto const main = fs::path(listed->front().path);
        auto const common = git_common_dir(repo);
        ASSERT_TRUE(common) << c.name;

        auto const fresh = checkout_task_branch(lane, "", "task/one", "", KeepBranches::Yes);
        ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().text;
        // The returned path is canonical, so a lane reached through "via" is still reported under
        // shop.worktrees.
        EXPECT_EQ(*fresh, (WorktreeInfo{fs::canonical(lane), "task/one", "main", main, false})) << c.name;
        auto const marker = landed_marker(*common, "task/one");
        test::write_file(marker, git.head(lane) + "\n");

        git.git({"branch", "task-two"});
        // Both branches are at main's tip, so deleting task/one loses no commit. The shared git
        // folder has to be found correctly for the marker to go too.
        auto const existing = checkout_task_branch(lane, "", "task-two", "task/one", KeepBranches::No);
        ASSERT_TRUE(existing) << c.name << ": " << existing.error().text;
        EXPECT_EQ(*existing, (WorktreeInfo{fs::canonical(lane), "task-two", "main", main, false})) << c.name;
        EXPECT_EQ(git.git(lane, {"branch", "--show-current"}), "task-two") << c.name;
        EXPECT_NE(test::git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/task/one"}).code, 0) << c.name;
        EXPECT_FALSE(fs::exists(marker)) << c.name;
        // The main checkout's branch stays out of reach from any layout.
        auto const in_main = checkout_task_branch(lane, "", "main", "", KeepBranches::Yes);
        ASSERT_FALSE(in_main) << c.name;
        EXPECT_EQ(in_main.error().text, "the task's branch main is checked out in another worktree") << c.name;
    }
}

}  // namespace PALVENOR_TEST_UNIT
