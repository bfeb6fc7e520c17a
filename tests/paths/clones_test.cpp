// ctest-label: paths
#include "workspace-paths/clones.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_support/temp_dir.h"

namespace palvenor::paths {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using test::TempDir;
using K = CloneErrorKind;

// Two addresses of one repository must give equal keys. The scheme, user, port, trailing slash and
// a final ".git" are dropped and the host is lower-cased. The path keeps its case, so
// "Acme/widget" is another key than "acme/widget", and ".GIT" stays part of the name.
TEST(NormalizeRemote, OneKeyForEveryFormOfAnAddress) {
    RemoteKey const widget{"github.com", "acme/widget"};
    struct Case { std::string address; std::optional<RemoteKey> key; };
    Case const cases[] = {
        {"https://github.com/acme/widget", widget},
        {"https://github.com/acme/widget.git/", widget},
        {"https://GitHub.COM/acme/widget", widget},
        {"http://someone@github.com:8443/acme/widget", widget},
        {"ssh://git@github.com:2222/acme/widget.git", widget},
        {"git@github.com:acme/widget.git", widget},
        {"git@GITHUB.com:/acme/widget/", widget},
        {"https://github.com/Acme/widget", RemoteKey{"github.com", "Acme/widget"}},
        {"https://github.com/acme/widget.GIT", RemoteKey{"github.com", "acme/widget.GIT"}},
        {"https://github.com/.git", std::nullopt},
        {"git@github.com:.git", std::nullopt},
        {"https://github.com/", std::nullopt},
        {"git@github.com:", std::nullopt},
        {"https://github.com/acme/wid get", std::nullopt},
        {"git@github.com:acme/widget\t", std::nullopt},
        {"git@github.com:acme/widget\n", std::nullopt},
        {" git@github.com:acme/widget", std::nullopt},  // not trimmed
        {"git@github.com:acme/widget|x", std::nullopt},
        {"github.com:acme/widget", std::nullopt},
        {"ftp://github.com/acme/widget", std::nullopt},
        {"https://", std::nullopt},
    };
    for (auto const& c : cases) {
        auto const got = normalize_remote(c.address);
        if (c.key) {
            // Fatal, because reading the value of an expected that holds an error is undefined;
            // the same goes for error() below.
            ASSERT_TRUE(got) << c.address;
            EXPECT_EQ(*got, *c.key) << c.address;
        } else {
            ASSERT_FALSE(got) << c.address;
            // One text for every refusal, whatever was wrong with the address.
            EXPECT_EQ(got.error().text(), "repository remote is invalid");
        }
    }
}

// The two parts become folder names below a clone root, as in root / "acme" / "widget". So "..",
// ".", a backslash, a colon, a leading dash and an empty part are refused, since they could lead
// out of the root or be read as an option.
TEST(RepoPathParts, NameAndOwnerArePlainFolderNames) {
    struct Case { char const* address; std::optional<RepoPathParts> parts; };
    RepoPathParts const widget{"widget", "acme"};
    // The last segment is the name and the one before it the owner: "group/sub/widget" gives
    // "widget" and "sub", and "group" is dropped. With a single segment there is a name and no
    // owner, which is still valid.
    Case const cases[] = {
        {"https://github.com/acme/widget.git", widget},
        {"git@github.com:acme/widget.git", widget},
        {"ssh://git@github.com/acme/widget/", widget},
        {"https://github.com/widget", RepoPathParts{"widget", std::nullopt}},
        {"https://gitlab.com/group/sub/widget", RepoPathParts{"widget", "sub"}},
        {"https://github.com/.git", std::nullopt},
        {"https://github.com/", std::nullopt},
        {"https://github.com/a/%2e%2e", std::nullopt},  // the URL parser takes the ".." away: no name is left
        {"no-colon-here", std::nullopt},
        {"git@github.com:../widget", std::nullopt},
        {"git@github.com:acme/..", std::nullopt},
        {"git@github.com:./widget", std::nullopt},
        {"git@github.com:a\\b/widget", std::nullopt},
        {"git@github.com:acme/w\\..", std::nullopt},
        {"git@github.com:x:y/widget", std::nullopt},
        {"git@github.com:-o/widget", std::nullopt},
        {"git@github.com:acme/-widget", std::nullopt},
        {"git@github.com:acme//widget", std::nullopt},  // an empty owner
    };
    for (auto const& c : cases) EXPECT_EQ(repo_path_parts(c.address), c.parts) << c.address;
}

// Candidates come in a fixed order of groups: root/owner/name, root/name, then the folders of the
// root, each followed by its own folders.
TEST(FindClones, TheNamedPlacesThenTwoLevelsOfFolders) {
    TempDir tmp;
    // Canonical, because the temporary folder may itself be reached through a link and the paths
    // below are compared as they are.
    auto const root = fs::canonical(tmp.path());
    // "deep" lies on the third level and must not appear in the result.
    fs::create_directories(root / "b" / "inner" / "deep");
    fs::create_directories(root / "a");
    fs::create_directories(root / ".hidden");
    std::ofstream(root / "file") << "x";
    std::ofstream(root / "b" / "file") << "x";
    // Links to folders are followed, so what is inside "b" turns up a second time under "link".
    fs::create_directory_symlink(root / "b", root / "link");

    auto const got = find_clones(root, "https://github.com/acme/widget");
    ASSERT_GE(got.size(), 2u);
    // Neither of these two folders exists: the named places are proposed without a look at the
    // disk, and the caller has to check them.
    EXPECT_EQ(got[0], root / "acme" / "widget");
    EXPECT_EQ(got[1], root / "widget");
    // The order in which a folder is read is unspecified, so the rest is compared without order. A
    // multiset, unlike a set, would still show an entry that came twice.
    std::multiset<fs::path> const rest(got.begin() + 2, got.end());
    EXPECT_EQ(rest, (std::multiset<fs::path>{root / "a", root / "b", root / "b" / "inner", root / ".hidden",
                                             root / "link", root / "link" / "inner"}));
    for (char const* parent : {"b", "link"}) {
        auto const at = std::find(got.begin(), got.end(), root / parent);
        ASSERT_NE(at + 1, got.end());
        EXPECT_EQ(*(at + 1), root / parent / "inner") << "a folder's own folders follow it";
    }

    // No usable name and no folder to read: an empty list, not an error.
    auto const unnamed = find_clones(root / "missing", "git@github.com:../x");
    EXPECT_TRUE(unnamed.empty());
    // The named place is still proposed below a root that does not exist. Without an owner there
    // is just one.
    EXPECT_EQ(find_clones(root / "missing", "https://github.com/widget"), (std::vector<fs::path>{root / "missing" / "widget"}));
}

// Real repositories made with git in a temporary folder.
class GitClones : public ::testing::Test {
protected:
    // HOME points into the temporary folder and the system configuration is switched off, so the
    // settings of the person running the tests cannot change the results. A url.insteadOf rule,
    // for instance, would alter what "remote get-url" prints.
    void SetUp() override {
        base = fs::canonical(tmp.path());
        env = default_git_runner().env;
        platform::env_set(env, "HOME", base.string());
        platform::env_set(env, "GIT_CONFIG_NOSYSTEM", "1");
    }
    // Runs git in the folder and returns its output with the trailing newline, or an empty string
    // if it could not be started. The identity is passed with -c, since commit needs one and HOME
    // holds no configuration. A failure is recorded but does not stop the test.
    std::string git(fs::path const& folder, std::vector<std::string> args) {
        platform::ProcessOptions options;
        options.argv = {"git", "-C", folder.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = env;
        auto ran = platform::run(options, "", std::chrono::seconds(20));
        EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().text);
        return ran ? ran->out : std::string();
    }
    // Makes a repository without commits. "-b main" fixes the branch name whatever git's own
    // default is. The origin is just recorded and never contacted, so no network is needed.
    fs::path make_repo(fs::path const& folder, std::optional<std::string> origin) {
        fs::create_directories(folder);
        git(folder, {"init", "-q", "-b", "main"});
        if (origin) git(folder, {"remote", "add", "origin", *origin});
        return folder;
    }
    // The code under test gets the same environment as git() above, and with it the same
    // isolation.
    GitRunner runner() const { return GitRunner{env, std::chrono::seconds(20)}; }

    TempDir tmp;
    fs::path base;
    std::vector<std::string> env;
};

TEST_F(GitClones, FindsTheCloneWhoseOriginMatches) {
    auto const root = base / "code";
    std::string const link_repo = "https://github.com/acme/widget";
    char const* const same[] = {"https://github.com/acme/widget.git", "https://GITHUB.com/acme/widget/",
                                "ssh://git@github.com:22/acme/widget.git", "git@github.com:acme/widget.git",
                                "http://github.com/acme/widget"};
    auto const want = normalize_remote(link_repo);
    ASSERT_TRUE(want);
    for (auto const* origin : same) {
        // The address holds slashes and colons, so its hash serves as the folder name.
        auto const folder = make_repo(base / "forms" / std::to_string(std::hash<std::string>{}(origin)), origin);
        auto const url = git_remote_url(folder, runner());
        ASSERT_TRUE(url) << url.error().text();
        // The address comes back as it was stored, without git's newline; bringing it to one form
        // is left to normalize_remote.
        EXPECT_EQ(*url, origin);
        EXPECT_EQ(normalize_remote(*url), want) << origin;
    }

    make_repo(root / "decoy", "https://github.com/acme/other");
    // Two levels down and under another name than the repository, so the match can come from the
    // origin alone.
    make_repo(root / "nest" / "widget-copy", "git@github.com:acme/widget.git");
    fs::create_directories(root / "plain");

    // The lookup the launch planner makes: the first candidate with a .git folder whose origin matches.
    std::optional<fs::path> found;
    std::set<fs::path> seen;
    for (auto const& candidate : find_clones(root, link_repo)) {
        // A candidate can be listed as a named place and again as a folder of the root, so seen
        // skips the repeat. The .git check matters because git searches upward: in a subfolder of
        // a clone it would answer with that clone's origin.
        if (!seen.insert(candidate).second || !fs::is_directory(candidate / ".git")) continue;
        auto const url = git_remote_url(candidate, runner());
        ASSERT_TRUE(url) << url.error().text();
        if (normalize_remote(*url) == want) {
            found = candidate;
            break;
        }
    }
    EXPECT_EQ(found, root / "nest" / "widget-copy");

    auto const no_origin = make_repo(base / "no-origin", std::nullopt);
    // A repository without an origin is an error, not an empty address. The message shows "<repo>"
    // in place of the real path and carries git's own error line.
    auto const failed = git_remote_url(no_origin, runner());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, K::GitFailed);
    EXPECT_EQ(failed.error().first, "git -C <repo> remote get-url origin");
    EXPECT_EQ(failed.error().second, "error: No such remote 'origin'");
    EXPECT_EQ(failed.error().text(), "git command failed: git -C <repo> remote get-url origin: error: No such remote 'origin'");
}

TEST_F(GitClones, BranchesAndCommits) {
    auto const repo = make_repo(base / "repo", "https://github.com/acme/widget");
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    git(repo, {"branch", "feature/new-ui"});
    // Creates a remote-tracking branch without a remote to fetch from. "only-remote" exists
    // nowhere else, so finding it proves that origin's branches are searched too.
    git(repo, {"update-ref", "refs/remotes/origin/only-remote", "HEAD"});
    std::string sha = git(repo, {"rev-parse", "HEAD"});
    // Cuts the trailing newline: the position of the last other character plus one is where
    // erasing starts. For an empty output npos + 1 is 0, which is valid as well.
    sha.erase(sha.find_last_not_of('\n') + 1);
    // The id of an object that exists but is not a commit, for the case below that must answer
    // false.
    std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
    tree.erase(tree.find_last_not_of('\n') + 1);

    struct Branch { char const* name; bool has; };
    // "--all" is an option of git; here it has to be taken as the name of a branch that does not
    // exist.
    Branch const branches[] = {{"main", true}, {"feature/new-ui", true}, {"only-remote", true},
                               {"missing", false}, {"--all", false}};
    for (auto const& b : branches) {
        auto const got = git_has_branch(repo, b.name, runner());
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, b.has) << b.name;
    }
    struct Commit { std::string sha; bool has; };
    // A prefix of seven characters is enough. Forty times "d" has the form of an id but names no
    // object, and "--batch" must not reach git as an option.
    Commit const commits[] = {{sha, true}, {sha.substr(0, 7), true}, {std::string(40, 'd'), false},
                              {tree, false}, {"--batch", false}};
    for (auto const& c : commits) {
        auto const got = git_has_commit(repo, c.sha, runner());
        // A missing branch or commit is a normal answer, false inside a value. An error is kept
        // for a git that could not do its work.
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.has) << c.sha;
    }
    // Not a repository: git says no.
    fs::create_directories(base / "empty");
    // The comparison holds for a value of false and fails for an error, so both are checked at
    // once.
    EXPECT_EQ(git_has_commit(base / "empty", sha, runner()), false);
}

TEST_F(GitClones, GitMissingOrHanging) {
    auto const repo = make_repo(base / "repo", "https://github.com/acme/widget");
    fs::create_directories(base / "no-git");
    GitRunner missing = runner();
    // PATH leads to an empty folder, so git cannot be found. The repository was made before, with
    // the working environment.
    platform::env_set(missing.env, "PATH", (base / "no-git").string());

    auto const commit = git_has_commit(repo, "abcdef1", missing);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind, K::GitFailed);
    // "--" ends the options, so an id that starts with a dash stays an argument. "^{commit}" asks
    // for a commit, which is why the id of a tree is refused.
    EXPECT_EQ(commit.error().first, "git -C <repo> cat-file -e -- abcdef1^{commit}");
    EXPECT_EQ(commit.error().second, "could not start git: No such file or directory (os error 2)");
    EXPECT_EQ(commit.error().text(), "git command failed: git -C <repo> cat-file -e -- abcdef1^{commit}: "
                                     "could not start git: No such file or directory (os error 2)");
    // Tests for the error, not for the answer: an expected that holds false would count as true
    // here.
    EXPECT_FALSE(git_has_branch(repo, "main", missing));
    auto const url = git_remote_url(repo, missing);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().first, "git -C <repo> remote get-url origin");

    fs::create_directories(base / "slow");
    std::ofstream(base / "slow" / "git") << "#!/bin/sh\nexec /bin/sleep 10\n";
    fs::permissions(base / "slow" / "git", fs::perms::owner_all);
    GitRunner slow = runner();
    platform::env_set(slow.env, "PATH", (base / "slow").string());
    slow.limit = std::chrono::milliseconds(200);
    auto const started = std::chrono::steady_clock::now();
    auto const hung = git_remote_url(repo, slow);
    // Far above the limit of 200 ms and well below the 10 s of the script, so a slow machine
    // passes and a missing limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, K::GitFailed);
    EXPECT_EQ(hung.error().second, "it did not finish within 200 ms");
}

TEST(CloneTargetFor, ChoosesTheFirstRootOrSaysWhy) {
    TempDir tmp;
    auto const base = fs::canonical(tmp.path());
    auto const root = base / "code";
    fs::create_directories(root / "acme" / "taken");
    std::ofstream(base / "file") << "x";
    // A link to nothing. A check that follows links would call this place free, yet the name is
    // taken.
    fs::create_symlink(base / "nowhere", root / "acme" / "dangling");

    OpenLink link{OpenTool::zed, "https://github.com/acme/widget.git", "main", "abcdef1", std::nullopt};
    // A copy of link with another repository; branch and sha stay, so they can be compared in the
    // result.
    auto const with_repo = [&](std::string repo) {
        OpenLink l = link;
        l.repo = std::move(repo);
        return l;
    };
    // Either error is set and target is unused, or error is empty and target is the folder to
    // clone into.
    struct Case {
        char const* what;
        OpenLink link;
        CloneSettings settings;
        std::optional<CloneError> error;
        fs::path target;
    };
    // Approval is checked before the roots. The first root alone counts: if it is missing or a
    // file, a good second root does not step in, and a missing second root does no harm behind a
    // good first one.
    Case const cases[] = {
        {"not approved, even without roots", link, {{}, false}, CloneError{K::NotApproved}, {}},
        {"not approved", link, {{root}, false}, CloneError{K::NotApproved}, {}},
        {"no roots", link, {{}, true}, CloneError{K::NoCloneRoots}, {}},
        {"first root missing", link, {{base / "gone", root}, true}, CloneError{K::CloneRootUnavailable, (base / "gone").string()}, {}},
        {"first root a file", link, {{base / "file"}, true}, CloneError{K::CloneRootUnavailable, (base / "file").string()}, {}},
        {"no folder name", with_repo("https://github.com/"), {{root}, true}, CloneError{K::InvalidRemote}, {}},
        {"unsafe owner", with_repo("git@github.com:../widget"), {{root}, true}, CloneError{K::InvalidRemote}, {}},
        {"unsafe name", with_repo("git@github.com:acme/-widget"), {{root}, true}, CloneError{K::InvalidRemote}, {}},
        {"a folder there", with_repo("https://github.com/acme/taken"), {{root}, true},
         CloneError{K::TargetExists, (root / "acme" / "taken").string()}, {}},
        {"a broken link there", with_repo("git@github.com:acme/dangling.git"), {{root}, true},
         CloneError{K::TargetExists, (root / "acme" / "dangling").string()}, {}},
        {"owner and name", link, {{root, base / "gone"}, true}, std::nullopt, root / "acme" / "widget"},
        {"name alone", with_repo("https://github.com/widget"), {{root}, true}, std::nullopt, root / "widget"},
    };
    for (auto const& c : cases) {
        auto const got = clone_target_for(c.link, c.settings);
        if (c.error) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error().text();
            // where is a variant, and get_if gives null if it holds another kind of location.
            auto const* needs = std::get_if<RepoLocation::NeedsClone>(&got->where);
            ASSERT_NE(needs, nullptr);
            // The repository is passed on as the link gave it, with ".git" and all; just the
            // target folder is derived from it.
            EXPECT_EQ(*needs, (RepoLocation::NeedsClone{c.link.repo, c.target, c.link.branch, c.link.sha})) << c.what;
        }
    }
    EXPECT_EQ((CloneError{K::TargetExists, "/x"}).text(), "clone target already exists: /x");
    EXPECT_EQ((CloneError{K::CloneRootUnavailable, "/r"}).text(), "clone root is unavailable: /r");
    // These kinds use both fields: the first is the branch or commit and the second the folder.
    EXPECT_EQ((CloneError{K::BranchNotFound, "dev", "/c"}).text(), "branch dev was not found in /c");
    EXPECT_EQ((CloneError{K::CommitNotFound, "abc1234", "/c"}).text(), "commit abc1234 was not found in /c");
    EXPECT_EQ((CloneError{K::NotApproved}).text(), "clone on demand is not approved");
    EXPECT_EQ((CloneError{K::NoCloneRoots}).text(), "no clone roots are configured");
}

}  // namespace
}  // namespace palvenor::paths
