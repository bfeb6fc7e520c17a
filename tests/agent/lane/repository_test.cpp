// ctest-label: lanes
#include "helper/agent-host/src/lane/repository.h"

#include <gtest/gtest.h>

#include "test_support/git_repo.h"

using namespace palvenor;
using namespace palvenor::agent;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// The tests ask for the repository in this form, while a clone's origin may spell the same one
// differently.
constexpr char kRemote[] = "https://git.example/acme/shop.git";

// Two clone folders to search, neither of which exists until a test creates it.
struct Clones {
    test::GitRepo git;
    fs::path first_root = git.root() / "code";
    fs::path second_root = git.root() / "more";

    // A repository at `folder` whose origin is `remote`.
    fs::path clone_at(fs::path const& folder, std::string const& remote = kRemote) const {
        fs::create_directories(folder);
        git.git(folder, {"init", "-q"});
        // A first commit is needed before the clone has a head to look up or to start worktrees
        // and branches from.
        git.commit_file(folder, "README.md", "x\n", "start");
        // This only writes configuration; git doesn't contact the remote.
        git.git(folder, {"remote", "add", "origin", remote});
        return folder;
    }
    // The order matters: the first folder is searched first and is also where a new clone would
    // go.
    paths::CloneSettings settings(bool on_demand = false) const { return {{first_root, second_root}, on_demand}; }
    // An error and a NeedsClone answer both become nullopt, so a comparison with a folder fails
    // cleanly instead of throwing.
    static std::optional<fs::path> found_folder(std::expected<paths::RepoLocation, paths::CloneError> const& got) {
        if (!got) return std::nullopt;
        auto const* found = std::get_if<paths::RepoLocation::Found>(&got->where);
        if (!found) return std::nullopt;
        return found->folder;
    }
};

TEST(LocateRepository, TheFirstMatchingCloneDecides) {
    Clones c;
    // A worktree of the repository under a clone folder never counts, nor does another remote.
    c.clone_at(c.first_root / "aaa" / "other", "https://git.example/acme/other.git");
    // The ssh form, the upper-case host and the missing .git must still match kRemote, and the
    // folder name shop-copy must not matter.
    auto const first = c.clone_at(c.first_root / "work" / "shop-copy", "git@GIT.example:acme/shop");
    // The worktree shares its clone's origin and its path sorts before work, so a search that
    // counted worktrees could answer with it.
    c.git.git(first, {"worktree", "add", "-q", "-b", "task-1", (c.first_root / "aaa" / "shop-task").string()});
    auto const second = c.clone_at(c.second_root / "acme" / "shop");
    c.git.git(second, {"branch", "only-here"});

    auto const got = locate_repository({kRemote, std::nullopt, std::nullopt}, c.settings());
    ASSERT_TRUE(got) << got.error().text();
    auto const& found = std::get<paths::RepoLocation::Found>(got->where);
    EXPECT_EQ(found.folder, first);
    // The answer carries the remote as the clone spells it, not as the request did.
    EXPECT_EQ(found.remote, "git@GIT.example:acme/shop");

    // The branch must be in that clone, whatever another clone has.
    auto const branch = locate_repository({kRemote, "only-here", std::nullopt}, c.settings());
    // The search doesn't go on to the second clone, though only-here exists there.
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error().text(), "branch only-here was not found in " + first.string());
    auto const main = locate_repository({kRemote, "main", std::nullopt}, c.settings());
    EXPECT_EQ(Clones::found_folder(main), first);
    auto const head = c.git.head(first);
    auto const commit = locate_repository({kRemote, "main", head}, c.settings());
    ASSERT_TRUE(commit);
    EXPECT_EQ(std::get<paths::RepoLocation::Found>(commit->where).sha, head);
    // Forty letters a have the shape of a full commit id, so the lookup fails because the clone
    // lacks the commit.
    auto const missing = locate_repository({kRemote, std::nullopt, std::string(40, 'a')}, c.settings());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "commit " + std::string(40, 'a') + " was not found in " + first.string());
}

TEST(LocateRepository, WithoutACloneItAnswersWhereOneWouldGo) {
    Clones c;
    fs::create_directories(c.first_root);
    // With no clone and no approval the result is an error, not a place to clone to.
    auto const refused = locate_repository({kRemote, std::nullopt, std::nullopt}, c.settings(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "clone on demand is not approved");

    auto const target = locate_repository({kRemote, "dev", std::nullopt}, c.settings(true));
    ASSERT_TRUE(target) << target.error().text();
    // The target is the first clone folder plus the remote's path without .git, here acme/shop.
    // With no clone to look in, the branch dev is passed on unchecked.
    EXPECT_EQ(std::get<paths::RepoLocation::NeedsClone>(target->where),
              (paths::RepoLocation::NeedsClone{kRemote, c.first_root / "acme" / "shop", "dev", std::nullopt}));

    // Cloning is approved here, so the refusal can only come from the remote's form.
    auto const invalid = locate_repository({"not a remote", std::nullopt, std::nullopt}, c.settings(true));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "repository remote is invalid");
}

}  // namespace PALVENOR_TEST_UNIT
