// ctest-label: changes
#include "helper/agent-host/src/changes/record.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/agent/changes/changes_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// Keeps the record's order, so comparisons with this list also check the order of the files.
std::vector<std::string> paths_of(ChangesRecord const& record) {
    std::vector<std::string> out;
    for (auto const& file : record.files) out.push_back(file.path);
    return out;
}

// The result has two layers: the outer one tells success from failure, the inner one whether there
// is a record. A failed search is therefore not "nothing".
bool nothing(ChangesFound const& result) { return result && !*result; }

ChangesRecord found(ChangesFound const& result) {
    // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(result) << result.error().text;
    if (!result || !*result) {
        ADD_FAILURE() << "nothing found";
        // ASSERT macros need a function returning void, so the failure is recorded and an empty
        // record returned. The caller's own checks then run on it without reading a missing value.
        return {};
    }
    return **result;
}

TEST(TaskChangesRecord, AWorktreesEditsAndNewFilesAreItsChangesAndItsIndexStaysAsItWas) {
    test::ChangesBench b;
    auto const base = b.git.head(b.repo);
    auto const wt = b.worktree("task/abc-7");
    b.git.commit_file(wt, "done.txt", "committed on the branch\n", "work");
    test::write_file(wt / "README", "edited\n");
    test::write_file(wt / "src" / "new.txt", "new\n");
    test::write_file(wt / "new.txt", "also new\n");
    // A linked worktree keeps its index under the main repository's .git folder, so git is asked
    // for the path.
    auto const index = fs::path(test::git_ok(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
    auto const index_before = test::read_text(index);
    // Without this variable git status may refresh the index and write it back, and the check
    // itself would change the file it watches.
    auto const status_before = test::git_ok(wt, {"status", "--porcelain"}, {"GIT_OPTIONAL_LOCKS=0"});

    auto const record = found(compute_changes(b.repo, "ABC-7"));
    EXPECT_EQ(record.source, "worktree");
    EXPECT_EQ(record.branch, "task/abc-7");
    EXPECT_EQ(record.base, "main");
    EXPECT_EQ(record.base_sha, base);
    // The changes include uncommitted work, so no commit id can stand for their end.
    EXPECT_EQ(record.head_sha, "");
    // The committed done.txt is listed beside the edits because the comparison starts at the base
    // commit, not at the worktree's HEAD. The new file inside the new folder src is listed by its
    // own path.
    EXPECT_EQ(paths_of(record), (std::vector<std::string>{"README", "done.txt", "new.txt", "src/new.txt"}));
    EXPECT_NE(record.diff.find("+also new\n"), std::string::npos);
    EXPECT_EQ(record.earlier, 0u);
    // The worktree's own index is never written, and the index copy's folder is gone.
    EXPECT_EQ(test::read_text(index), index_before);
    EXPECT_EQ(test::git_ok(wt, {"status", "--porcelain"}, {"GIT_OPTIONAL_LOCKS=0"}), status_before);
    EXPECT_EQ(b.temp_entries(), std::vector<fs::path>{});
    // Asked from the worktree, the search starts from the main checkout all the same.
    EXPECT_EQ(found(compute_changes(wt / "src", "abc-7")).source, "worktree");
}

TEST(TaskChangesRecord, AnUnchangedWorktreeFallsThroughToTheLandingsThenToTheBranch) {
    test::ChangesBench b;
    auto const base = b.git.head(b.repo);
    auto const wt = b.worktree("task/abc-7");
    auto const head = b.git.commit_file(wt, "login.txt", "login\n", "login");
    b.land(wt);
    // A fatal failure inside land() only leaves land(), so this check is what stops the test. It
    // also shows that main moved to the very commit of the lane.
    ASSERT_EQ(b.git.head(b.repo), head);

    // Landed and in the main branch: the worktree's diff is empty, the history shows the landing.
    auto landed = found(compute_changes(b.repo, "ABC-7"));
    EXPECT_EQ(landed.source, "landed");
    // This is the name of the history file, with a hyphen for the slash; the branch way below
    // gives the real name, task/abc-7.
    EXPECT_EQ(landed.branch, "task-abc-7");
    EXPECT_EQ(landed.base, "main");
    EXPECT_EQ(landed.base_sha, base);
    EXPECT_EQ(landed.head_sha, head);
    EXPECT_EQ(paths_of(landed), std::vector<std::string>{"login.txt"});
    EXPECT_EQ(landed.earlier, 0u);

    // Landings that follow each other make one range: A B, B C, D E give D..E with one earlier.
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(b.git.commit_file(b.repo, fmt::format("c{}.txt", i), "c\n", "c"));
    // The names refer to the strings in `ids`, so the vector must not grow after this line.
    auto const& [a, bb, c, d, e] = std::tie(ids[0], ids[1], ids[2], ids[3], ids[4]);
    // B ends the first line and starts the second, which makes one range A..C. D is not C, so a
    // new range begins and the older one counts as the one earlier. The carriage return, the empty
    // line and the line without a blank must not disturb this.
    test::write_file(b.history / "task-abc-7", fmt::format("{} {}\n{} {}\r\n\nnoblank\n{} {}\n", a, bb, bb, c, d, e));
    landed = found(compute_changes(b.repo, "ABC-7"));
    EXPECT_EQ(landed.source, "landed");
    EXPECT_EQ(landed.base_sha, d);
    EXPECT_EQ(landed.head_sha, e);
    EXPECT_EQ(paths_of(landed), std::vector<std::string>{"c4.txt"});
    EXPECT_EQ(landed.earlier, 1u);

    // A history naming a commit that is gone, or no commit id at all: the branch way answers.
    for (auto const& line : {fmt::format("{} {}\n", std::string(40, 'a'), e), fmt::format("--all {}\n", e)}) {
        test::write_file(b.history / "task-abc-7", line);
        auto const branch = found(compute_changes(b.repo, "ABC-7"));
        EXPECT_EQ(branch.source, "branch") << line;
        EXPECT_EQ(branch.branch, "task/abc-7");
        EXPECT_EQ(branch.head_sha, head);
    }
}

TEST(TaskChangesRecord, TheBranchWithTheNewestCommitIsTakenButNeverTheMainCheckoutsOwn) {
    test::ChangesBench b;
    auto const base = b.git.head(b.repo);
    b.git.git({"checkout", "-q", "-b", "abc-7-old"});
    b.git.commit_file(b.repo, "old.txt", "old\n", "old", "2020-01-01T00:00:00Z");
    // Starting from `base` again gives each branch a single commit of its own, so the merge base
    // is `base` and the record lists one file.
    b.git.git({"checkout", "-q", "-b", "abc-7-new", base});
    auto const tip = b.git.commit_file(b.repo, "new.txt", "new\n", "new", "2021-01-01T00:00:00Z");
    // This branch has the newest commit of the three, but it stays checked out in the main
    // checkout. It therefore serves as the base of the comparison and is no candidate, which
    // leaves the 2021 commit ahead of the 2020 one.
    b.git.git({"checkout", "-q", "-b", "abc-7-here", base});
    b.git.commit_file(b.repo, "here.txt", "here\n", "here", "2022-01-01T00:00:00Z");

    auto const record = found(compute_changes(b.repo, "ABC-7"));
    EXPECT_EQ(record.source, "branch");
    EXPECT_EQ(record.branch, "abc-7-new");
    EXPECT_EQ(record.base, "abc-7-here");
    EXPECT_EQ(record.base_sha, base);
    EXPECT_EQ(record.head_sha, tip);
    EXPECT_EQ(paths_of(record), std::vector<std::string>{"new.txt"});

    // A branch without a common commit: the merge base fails, and that failure is the answer.
    auto const tree = b.git.git({"rev-parse", "HEAD^{tree}"});
    auto const orphan = test::git_ok(b.repo, {"commit-tree", "-m", "alone", tree});
    b.git.git({"update-ref", "refs/heads/abc-8-alone", orphan});
    auto const failed = compute_changes(b.repo, "ABC-8");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, fmt::format("git merge-base {} {} failed: ", orphan, b.git.head(b.repo)));
}

TEST(TaskChangesRecord, TheMainBranchsCommitsShowTheLargestChangeNewestFirst) {
    struct Case {
        char const* name;
        int older_lines, newer_lines;
        bool newer_shown;
    };
    Case const cases[] = {{"equal sizes", 10, 10, true}, {"the larger one", 5, 12, true}, {"the larger older one", 12, 5, false}};
    for (auto const& c : cases) {
        test::ChangesBench b;
        auto lines = [](int n) {
            std::string out;
            for (int i = 0; i < n; ++i) out += fmt::format("line {}\n", i);
            return out;
        };
        auto const before_older = b.git.head(b.repo);
        auto const older = b.git.commit_file(b.repo, "a.txt", lines(c.older_lines), "ABC-9: first part");
        // Separates the two matching commits, so the newer one's parent is this commit and not the
        // older match.
        b.git.commit_file(b.repo, "other.txt", "x\n", "unrelated");
        auto const before_newer = b.git.head(b.repo);
        auto const newer = b.git.commit_file(b.repo, "b.txt", lines(c.newer_lines), "Fix ABC-9");
        EXPECT_EQ(range_size(b.repo, before_newer, newer), static_cast<std::uint64_t>(c.newer_lines)) << c.name;

        auto const record = found(list_commits(b.repo, "abc-9"));
        EXPECT_EQ(record.source, "commits") << c.name;
        EXPECT_EQ(record.branch, "main") << c.name;
        EXPECT_EQ(record.base, "") << c.name;
        // The size decides and the newer commit wins a tie: 10 against 10 shows the newer, 12
        // against 5 the older. base_sha is the parent of the commit shown.
        EXPECT_EQ(record.head_sha, c.newer_shown ? newer : older) << c.name;
        EXPECT_EQ(record.base_sha, c.newer_shown ? before_newer : before_older) << c.name;
        // Counts the matching commit that is not shown, even in the last case, where that one is
        // the newer.
        EXPECT_EQ(record.earlier, 1u) << c.name;
    }
    // 10 + 2 = 12; the number of files is left out.
    EXPECT_EQ(shortstat_size(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"), 12u);
    // 4 + 1 = 5: a leading plus sign is accepted, while a part without a number and 2^64, one more
    // than 64 bits can hold, add nothing.
    EXPECT_EQ(shortstat_size("+4 x, y, 18446744073709551616 z, 1"), 5u);
}

TEST(TaskChangesRecord, AMatchingFirstCommitIsComparedWithTheEmptyTreeInEitherObjectFormat) {
    test::ChangesBench b;
    // The id of git's empty tree differs between the two object formats, so one fixed id would
    // fail in one of the repositories.
    for (std::string const format : {"sha1", "sha256"}) {
        test::git_ok(b.git.root(), {"init", "--quiet", "--object-format=" + format, format});
        auto const repo = b.git.root() / format;
        auto const first = b.git.commit_file(repo, "a.txt", "one\ntwo\nthree\n", "ABC-5: begin");
        b.git.commit_file(repo, "a.txt", "one\ntwo\n", "ABC-5: trim");

        // The first commit's three lines outweigh the later one's removal only when its size is known.
        auto const record = found(list_commits(repo, "ABC-5"));
        EXPECT_EQ(record.head_sha, first) << format;
        // A first commit has no parent to name, so the base stays empty although a diff is shown.
        EXPECT_EQ(record.base_sha, "") << format;
        EXPECT_EQ(record.earlier, 1u) << format;
        EXPECT_EQ(record.files, (std::vector<ChangedFile>{{.path = "a.txt", .added = 3}})) << format;
        EXPECT_NE(record.diff.find("new file mode"), std::string::npos) << format;
        EXPECT_NE(record.diff.find("+three\n"), std::string::npos) << format;
    }
}

TEST(TaskChangesRecord, NothingIsFoundWithoutACommitOrAValidKey) {
    test::ChangesBench b;
    b.worktree("task/abc-7");
    // With an empty snippet the wrapper only logs and passes on. The worktree was made before it,
    // so its git calls are not in the log.
    b.wrap_git("");
    // A key that is no git name starts no git at all.
    for (auto const* key : {"ABC 7", "", "-x"}) {
        EXPECT_TRUE(nothing(compute_changes(b.repo, key))) << key;
        EXPECT_TRUE(nothing(list_commits(b.repo, key))) << key;
    }
    EXPECT_EQ(b.git_calls(), std::vector<std::string>{});
    EXPECT_EQ(main_checkout_of(b.git.root() / "home"), std::nullopt);

    // A main checkout without a commit: nothing in every way.
    test::git_ok(b.git.root(), {"init", "--quiet", "empty"});
    auto const empty = b.git.root() / "empty";
    // The branch is known before it has a commit, so only the commit id is empty. That differs
    // from a folder outside git, which gives no checkout at all.
    EXPECT_EQ(main_checkout_of(empty), (MainCheckout{empty.string(), "main", ""}));
    EXPECT_TRUE(nothing(compute_changes(empty, "ABC-7")));
    EXPECT_TRUE(nothing(list_commits(empty, "ABC-7")));
}

}  // namespace PALVENOR_TEST_UNIT
