// ctest-label: changes
#include "helper/agent-host/src/changes/answer.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "tests/agent/changes/changes_fixture.h"
#include "platform/text.h"
#include "test_support/processes.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using Texts = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// The answer without its record's diff and files: what the cases compare.
std::string shape(json::Value answer) {
    // Works on its own copy of the answer. One without "changes" is compared whole, so a status
    // such as "none" keeps its message. `changes` refers into `answer`, so both fields must be
    // copied out before the assignment replaces that object.
    if (answer.contains("changes")) {
        auto& changes = answer["changes"];
        json::Value kept = json::Value::object();
        kept["source"] = changes["source"];
        kept["branch"] = changes["branch"];
        answer["changes"] = kept;
    }
    return json::write_compact(answer);
}

// The cases share one repository, so each key has one source there: ABC-123 a plain branch, ABC-7
// a worktree's branch, ABC-55 a commit message on main, ABC-8 a branch without common history.
TEST(ChangeRequestAnswer, TheFiveAnswersFromFoldersKeysAndPlaces) {
    test::ChangesBench b;
    auto const outside = b.git.root() / "outside";
    fs::create_directories(outside);
    auto const login = b.worktree("feature/abc-7-login");
    test::write_file(login / "login.txt", "login\n");
    b.git.git({"branch", "abc-123-work"});
    b.git.git({"checkout", "-q", "abc-123-work"});
    b.git.commit_file(b.repo, "work.txt", "work\n", "work");
    // The branch checked out in the main checkout is not taken as a task's branch, so abc-123-work
    // must be left again. The ABC-55 commit below also has to land on main.
    b.git.git({"checkout", "-q", "main"});
    b.git.commit_file(b.repo, "fix.txt", "fix\n", "ABC-55 fixed");
    auto const repo = b.repo.string();
    // Neither folder is ever made. The lookup must get from "shop.worktrees" to the repository
    // beside it, and from the name "task-abc-123" to the key ABC-123.
    auto const gone = (b.git.root() / "shop.worktrees" / "task-abc-123" / "src").string();
    auto const gone_55 = (b.git.root() / "shop.worktrees" / "task-abc-55").string();
    auto const orphan_tree = b.git.git({"rev-parse", "HEAD^{tree}"});
    // commit-tree without a parent makes a commit that shares no history with main. git merge-base
    // then exits with an error but prints nothing, which is why the expected message ends right
    // after "failed: ".
    b.git.git({"update-ref", "refs/heads/abc-8-alone", test::git_ok(b.repo, {"commit-tree", "-m", "x", orphan_tree})});

    struct Case {
        char const* name;
        Paths folders;
        Texts keys;
        Texts places;
        std::string answer;
    };
    // Doubled braces are fmt's way to write a literal brace. ABC-55 finds nothing when it comes
    // from a folder's name, but reaches the commit on main when given as a key. In the last case
    // ABC-8 fails first, so ABC-55 no longer gets its turn.
    Case const cases[] = {
        {"nothing given", {}, {"ABC-1"}, {"relative/place", (outside / "x").string()}, R"({"status":"no_folder"})"},
        {"a folder outside git", {outside / "missing", outside}, {"ABC-1"}, {},
         fmt::format(R"({{"status":"not_git","message":"{}"}})", outside.string())},
        {"nothing found", {b.git.root() / "missing", b.repo / ".git" / ".."}, {"ZZZ-1"}, {},
         fmt::format(R"({{"status":"none","message":"{}"}})", (b.repo / ".git" / "..").string())},
        {"a place only", {}, {"ZZZ-1"}, {(b.repo / "README").string()}, fmt::format(R"({{"status":"none","message":"{}"}})", repo)},
        {"a removed worktree's place adds its key", {}, {}, {gone},
         R"({"status":"ok","changes":{"source":"branch","branch":"abc-123-work"}})"},
        {"a folder on a task branch adds its key", {login}, {}, {},
         R"({"status":"ok","changes":{"source":"worktree","branch":"feature/abc-7-login"}})"},
        {"a folder on the main branch adds none", {b.repo}, {}, {}, fmt::format(R"({{"status":"none","message":"{}"}})", repo)},
        {"a key of a name is no commit search", {}, {}, {gone_55}, fmt::format(R"({{"status":"none","message":"{}"}})", repo)},
        {"a given key is", {}, {"ABC-55"}, {gone_55}, R"({"status":"ok","changes":{"source":"commits","branch":"main"}})"},
        {"the first failure ends it", {b.repo}, {"ABC-8", "ABC-55"}, {},
         fmt::format(R"({{"status":"failed","message":"git merge-base {} {} failed: "}})",
                     b.git.git({"rev-parse", "abc-8-alone"}), b.git.head(b.repo))},
    };
    for (auto const& c : cases) EXPECT_EQ(shape(task_changes(c.folders, c.keys, c.places)), c.answer) << c.name;

    // Only the first twelve places are looked at.
    Texts places(12, (outside / "x").string());
    // This place alone answers "ok" in the table above, so "no_folder" shows that the thirteenth
    // entry was not reached.
    places.push_back(gone);
    EXPECT_EQ(shape(task_changes({}, {}, places)), R"({"status":"no_folder"})");
}

TEST(ChangeRequestAnswer, PlacesAndFoldersOfOneRepositoryMakeOneEntry) {
    test::ChangesBench b;
    auto const lane = b.worktree("task/abc-7-x");
    fs::create_directories(lane / "src");
    Texts repos, keys = {"ABC-7"};
    // Each call adds to the same two lists and skips what they already hold. The lane's name gives
    // ABC-7 again, and a worktree folder, a file and a path with a trailing slash all lead to the
    // main checkout's path.
    EXPECT_EQ(resolve_change_folder(lane / "src", repos, keys), FolderLeads::Repository);
    EXPECT_EQ(resolve_change_folder(b.repo / "README", repos, keys), FolderLeads::Repository);
    EXPECT_EQ(resolve_change_folder(b.repo.string() + "/", repos, keys), FolderLeads::Repository);
    EXPECT_EQ(resolve_change_folder("relative", repos, keys), FolderLeads::Nowhere);
    EXPECT_EQ(repos, Texts{b.repo.string()});
    EXPECT_EQ(keys, Texts{"ABC-7"});
    test::git_ok(b.git.root(), {"init", "--quiet", "empty"});
    EXPECT_EQ(resolve_change_folder(b.git.root() / "empty", repos, keys), FolderLeads::NoCommit);
    EXPECT_EQ(repos, Texts{b.repo.string()});
    // A repository the caller's check refuses adds neither itself nor the keys of its names.
    Texts refused_repos, refused_keys;
    auto const refuse = [](std::string const&) { return false; };
    EXPECT_EQ(resolve_change_folder(lane / "src", refused_repos, refused_keys, {}, refuse), FolderLeads::Nowhere);
    EXPECT_TRUE(refused_repos.empty());
    EXPECT_TRUE(refused_keys.empty());
    // Unlike the entry in `repos`, the top given here is the worktree's own folder, not the main
    // checkout.
    EXPECT_EQ(repo_top_and_branch(lane / "src"), (std::pair<std::string, std::string>{lane.string(), "task/abc-7-x"}));
}

TEST(ChangeRequestAnswer, APlaceLeadsOnlyToARepositoryTheHostMayWorkIn) {
    // A repository holding the storage root: a walk up from a place inside the root reaches it.
    test::ChangesBench b;
    auto const root = b.repo / "roots" / "r1";
    fs::create_directories(root / "notes");
    b.git.git({"branch", "abc-7-x"});
    // A plain text prefix test. The repository's path is shorter than the root's (".../shop"
    // against ".../shop/roots/r1"), so it does not count, while the places inside the root do. The
    // lambda holds `root` by reference, so `root` must outlive `options`.
    auto const counts = [&](fs::path const& folder) { return folder.string().starts_with(root.string()); };
    TaskChangesOptions options;
    options.counts = counts;
    Texts const places = {(root / "notes").string(), (root / "gone" / "file").string()};
    EXPECT_EQ(shape(task_changes({}, {"ABC-7"}, places, options)), R"({"status":"no_folder"})");
    // Without the check, or with the repository one of the folders' own, it is searched.
    EXPECT_EQ(shape(task_changes({}, {"ABC-7"}, places)), R"({"status":"ok","changes":{"source":"branch","branch":"abc-7-x"}})");
    EXPECT_EQ(shape(task_changes({b.repo}, {"ABC-7"}, places, options)),
              R"({"status":"ok","changes":{"source":"branch","branch":"abc-7-x"}})");
}

TEST(ChangeRequestAnswer, FailuresAreCutToFourHundredCharactersAndTheBudgetHoldsEveryRun) {
    struct Case {
        char const* name;
        std::string snippet;
        std::chrono::seconds budget;
        std::string message;
    };
    // Each of the 1000 characters takes two bytes in UTF-8, so a limit counted in bytes would not
    // leave 400 characters.
    std::string long_error;
    for (int i = 0; i < 1000; ++i) long_error += "\u00e9";
    // An empty `message` selects the length check below. In the second snippet `exec` turns the
    // shell into sleep, so the id written from $$ is that of the sleeping process. The 600 s sleep
    // far outlasts the 8 s budget.
    Case const cases[] = {
        {"a long failure", "case \"$*\" in *merge-base*) printf '%s' '" + long_error + "' >&2; exit 1;; esac", 120s, ""},
        {"a diff past the budget", "case \"$*\" in *' diff '*) echo $$ > \"$(dirname \"$0\")/diff.pid\"; exec sleep 600;; esac", 8s,
         "the changes could not be gathered within 8 s"},
    };
    for (auto const& c : cases) {
        test::ChangesBench b;
        auto const wt = b.worktree("task/abc-7");
        test::write_file(wt / "edit.txt", "edit\n");
        b.wrap_git(c.snippet);
        TaskChangesOptions options;
        options.run.budget = c.budget;
        options.run.git.grace = 500ms;
        auto const start = std::chrono::steady_clock::now();
        auto const answer = task_changes({wt}, {}, {}, options);
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(answer["status"], "failed") << c.name << answer.dump();
        auto const message = answer["message"].get<std::string>();
        if (c.message.empty()) {
            EXPECT_EQ(text::scalar_count(message), 400u) << c.name;
            EXPECT_TRUE(message.starts_with("git merge-base HEAD ")) << c.name << message;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
            EXPECT_LT(took, 60s) << c.name;
            std::ifstream in(b.git.home() / ".local" / "bin" / "diff.pid");
            // Stays -1 when the file is missing or empty, so the assertion ends the test before a
            // meaningless id is looked up.
            pid_t pid = -1;
            in >> pid;
            ASSERT_GT(pid, 0) << c.name;
            EXPECT_TRUE(test::process_ended(pid)) << c.name;
        }
        EXPECT_EQ(b.temp_entries(), Paths{}) << c.name;
    }
}

TEST(ChangeRequestAnswer, WithoutGitNoPathLeadsToARepository) {
    test::ChangesBench b;
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().c_str());
    // The bench has already used git, so a remembered location would hide the emptied PATH.
    // Programs are also looked for in tool folders outside PATH, hence the skip below.
    agent::forget_program_cache();
    if (locate_program("git", paths::OpenTool::claude_code)) GTEST_SKIP() << "git lies in a tool folder";
    // A folder that leads nowhere is named in the answer, while a place that leads nowhere is
    // dropped silently.
    EXPECT_EQ(shape(task_changes({b.repo}, {"ABC-7"}, {})),
              fmt::format(R"({{"status":"not_git","message":"{}"}})", b.repo.string()));
    EXPECT_EQ(shape(task_changes({}, {"ABC-7"}, {b.repo.string()})), R"({"status":"no_folder"})");
}

}  // namespace PALVENOR_TEST_UNIT
