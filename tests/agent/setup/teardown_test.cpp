// ctest-label: tasks host agent lanes
#include "helper/agent-host/src/setup/lanes/teardown.h"

#include <gtest/gtest.h>

#include <mutex>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/lane/land_script.h"
#include "platform/process.h"
#include "test_support/git_repo.h"
#include "test_support/recording_docker.h"
#include "test_support/wire.h"
#include "tests/agent/host/host_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

namespace PALVENOR_TEST_UNIT {

void git(fs::path const& dir, std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir;
    auto ran = platform::run(std::move(options), "", 60s);
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().text);
}

// A repository with one commit in `dir`.
void make_repo(fs::path const& dir) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    git(dir, {"commit", "-q", "--allow-empty", "-m", "start"});
}

void mark_landed(fs::path const& repo) {
    fs::create_directories(repo / ".git" / "palvenor" / "landed");
    test::write_file(repo / ".git" / "palvenor" / "landed" / "lane-1", "landed\n");
}

// Records every removal it is asked for and removes what it is told to.
struct RecordingWorktrees : LandedWorktrees {
    struct Call {
        fs::path folder;
        Paths sessions, busy;
        bool keep = false;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    Paths removes;
    Paths sweep_landed_worktrees(fs::path const& folder, Paths const& sessions, Paths const& busy, bool keep) override {
        std::lock_guard lock(mutex);
        calls.push_back({folder, sessions, busy, keep});
        return removes;
    }
};

struct TeardownBench {
    test::HostBench host;
    AgentStateHandle agent;
    std::shared_ptr<RecordingWorktrees> worktrees = std::make_shared<RecordingWorktrees>();
    TeardownParts parts;

    TeardownBench() {
        auto [tx, rx] = AgentEvents::make();
        agent = new_agent_state(host.m_dir.path() / "agents", std::move(tx), test::fast_limits());
        parts = TeardownParts{agent, host.records, worktrees};
    }
    void set_busy(std::string const& id, bool busy) { agent->adapter_table.sessions.at(id).busy = busy; }
    fs::path dir() const { return host.m_dir.path(); }
    // A known session working in `cwd` (the tests' io runs nothing meanwhile).
    void add_session(std::string const& id, fs::path const& cwd, bool busy = false, bool held = false) {
        AdapterSession s;
        s.session_id = id;
        s.acp_session_id = id;
        s.cwd = cwd;
        s.busy = busy;
        s.held = held;
        agent->adapter_table.sessions[id] = std::move(s);
    }
    std::vector<std::string> session_ids() const {
        std::vector<std::string> out;
        for (auto const& [id, s] : agent->adapter_table.sessions) out.push_back(id);
        return out;
    }
    Paths sweep(fs::path folder) {
        return host.run([](TeardownParts p, fs::path f) -> Task<Paths> {
            co_return co_await teardown_task(p, f);
        }(parts, std::move(folder)));
    }
    void pass() {
        host.run([](TeardownParts p) -> Task<int> {
            co_await teardown_session_folders(p);
            co_return 0;
        }(parts));
    }
    std::size_t settings_reads() const { return host.api.log_of("GET", "/api/collections/settings/records").size(); }
};

TEST(LandedMarks, AskGitForTheCommonFolder) {
    test::TempDir dir;
    auto const plain = dir.path() / "plain";
    fs::create_directories(plain);
    auto const bare = dir.path() / "bare";
    make_repo(bare);
    auto const empty_marks = dir.path() / "empty-marks";
    make_repo(empty_marks);
    fs::create_directories(empty_marks / ".git" / "palvenor" / "landed");
    auto const marked = dir.path() / "marked";
    make_repo(marked);
    mark_landed(marked);
    fs::create_directories(marked / "src" / "deep");
    auto const lane = dir.path() / "lanes" / "lane-1";
    git(marked, {"worktree", "add", "-q", "-b", "task-1", lane.string()});

    struct Case {
        char const* name;
        fs::path folder;
        bool marks;
    };
    Case const cases[] = {
        {"not a repository", plain, false},
        {"no marks folder", bare, false},
        {"an empty marks folder", empty_marks, false},
        {"marks", marked, true},
        {"a subfolder", marked / "src" / "deep", true},
        {"a linked worktree reads the common folder", lane, true},
        {"a missing folder", dir.path() / "gone", false},
    };
    for (auto const& c : cases) EXPECT_EQ(has_landed_markers(c.folder), c.marks) << c.name;
}

TEST(LandedCleanup, NothingIsRemovedWithoutMarksOrWhileTheSettingIsUnknown) {
    struct Case {
        char const* name;
        bool marks;
        std::optional<json::Value> setting;  // none: no settings record
        bool failed_read;
        bool removal_asked;
    };
    Case const cases[] = {
        {"no marks: the setting is not read", false, json::Value(true), false, false},
        {"no settings record", true, std::nullopt, false, false},
        {"no such member", true, json::Value(), false, false},
        {"a text, not a boolean", true, json::Value("true"), false, false},
        {"the read fails", true, json::Value(true), true, false},
        {"true", true, json::Value(true), false, true},
        {"false", true, json::Value(false), false, true},
    };
    for (auto const& c : cases) {
        TeardownBench b;
        auto const repo = b.dir() / "repo";
        make_repo(repo);
        if (c.marks) mark_landed(repo);
        if (c.setting) {
            json::Value record = json::Value::object();
            if (!c.setting->is_null()) record["git_keep_task_branches"] = *c.setting;
            b.host.api.put("settings", record);
        }
        if (c.failed_read) b.host.api.script("GET", "/api/collections/settings/records", {.status = 500, .body = "{}"});
        b.add_session("s-busy", repo / "busy", true);
        b.add_session("s-held", repo / "held", false, true);
        b.add_session("s-idle", repo);
        b.worktrees->removes = {repo / "gone"};
        auto const removed = b.sweep(repo);
        EXPECT_EQ(b.settings_reads(), c.marks ? 1u : 0u) << c.name;
        ASSERT_EQ(b.worktrees->calls.size(), c.removal_asked ? 1u : 0u) << c.name;
        EXPECT_EQ(removed.size(), c.removal_asked ? 1u : 0u) << c.name;
        if (!c.removal_asked) continue;
        auto const& call = b.worktrees->calls[0];
        EXPECT_EQ(call.folder, repo);
        EXPECT_EQ(call.keep, c.setting->get<bool>()) << c.name;
        EXPECT_EQ(call.sessions, (Paths{repo / "busy", repo / "held", repo})) << c.name;
        EXPECT_EQ(call.busy, (Paths{repo / "busy", repo / "held"})) << c.name;
    }
}

TEST(LandedCleanup, ForgetsOnlyTheSessionsInsideARemovedWorktree) {
    TeardownBench b;
    auto const repo = b.dir() / "repo";
    make_repo(repo);
    mark_landed(repo);
    b.host.api.put("settings", json::Value{{"git_keep_task_branches", true}});
    auto const lanes = b.dir() / "lanes";
    b.add_session("in-lane-1", lanes / "lane-1");
    b.add_session("below-lane-1", lanes / "lane-1" / "src");
    b.add_session("in-lane-10", lanes / "lane-10");
    b.add_session("beside", lanes / "lane-1-old");
    b.add_session("main", repo);
    b.worktrees->removes = {lanes / "lane-1" / ""};  // a trailing separator changes nothing
    auto const removed = b.sweep(repo);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_EQ(b.session_ids(), (std::vector<std::string>{"beside", "in-lane-10", "main"}));
}

TEST(LandedCleanup, APassSweepsEachFolderOnceInPathOrder) {
    TeardownBench b;
    b.pass();  // no sessions: nothing is looked at
    EXPECT_TRUE(b.worktrees->calls.empty());
    EXPECT_EQ(b.settings_reads(), 0u);

    auto const a = b.dir() / "a", z = b.dir() / "z";
    make_repo(a);
    make_repo(z);
    mark_landed(a);
    mark_landed(z);
    b.host.api.put("settings", json::Value{{"git_keep_task_branches", false}});
    b.add_session("s1", z);
    b.add_session("s2", a);
    b.add_session("s3", a);
    b.add_session("s4", z);
    b.pass();
    ASSERT_EQ(b.worktrees->calls.size(), 2u);
    EXPECT_EQ(b.worktrees->calls[0].folder, a);
    EXPECT_EQ(b.worktrees->calls[1].folder, z);
}

TEST(LandedCleanup, ALandedWorktreeGoesOnceItsSessionIsIdleAndOnlyItsOwnStacksWithIt) {
    test::GitRepo git{"shop"};
    // The recording docker where the program lookup finds it first, and first on PATH too.
    test::RecordingDocker docker(git.home() / ".local" / "bin");
    std::string const path = docker.bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    test::ScopedEnv path_env("PATH", path.c_str());

    TeardownBench b;
    b.parts.worktrees = landed_worktrees();
    auto const repo = git.main();
    auto const worktree = git.root() / "shop.worktrees" / "task-login";
    git.add_worktree(worktree, "task/login");
    auto const base = git.head(repo);
    auto const head = git.commit_file(worktree, "login.txt", "login\n", "login");
    // Landed by the landing script, run in the worktree as an agent runs it.
    auto const script = repo / ".git" / "palvenor" / "land.sh";
    test::write_file(script, std::string(land_script_text()));
    platform::ProcessOptions landing;
    landing.argv = {"dash", script.string()};
    landing.cwd = worktree;
    auto const landed = platform::run(landing, "", std::chrono::seconds(120));
    ASSERT_TRUE(landed) << landed.error().text;
    ASSERT_EQ(landed->status.code, 0) << landed->out << landed->err;
    ASSERT_EQ(git.head(repo), head);
    ASSERT_TRUE(fs::exists(repo / ".git" / "palvenor" / "landed" / "task-login"));
    b.host.api.put("settings", json::Value{{"git_keep_task_branches", false}});
    fs::create_directories(worktree / "src");
    b.add_session("task", worktree / "src", true);
    b.add_session("main", repo);
    // The worktree's stacks: its own (compose's default name), one named in its compose file, and one
    // whose name the main checkout shares.
    docker.cue("task-login", "out", "task-login\nshopdb\nshared\n");
    docker.cue("members-shared", "out", worktree.string() + "\n" + repo.string() + "\n");

    EXPECT_EQ(b.sweep(worktree / "src"), Paths{});
    EXPECT_TRUE(fs::exists(worktree / "login.txt"));
    EXPECT_EQ(b.session_ids(), (std::vector<std::string>{"main", "task"}));

    b.set_busy("task", false);
    EXPECT_EQ(b.sweep(repo), Paths{worktree});
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_NE(test::git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/task/login"}).code, 0);
    EXPECT_FALSE(fs::exists(repo / ".git" / "palvenor" / "landed" / "task-login"));
    EXPECT_EQ(test::read_text(repo / ".git" / "palvenor" / "history" / "task-login"), base + " " + head + "\n");
    EXPECT_EQ(b.session_ids(), (std::vector<std::string>{"main"}));

    using test::RecordingDocker;
    std::vector<std::vector<std::string>> const expected = {
        RecordingDocker::listing(worktree),
        RecordingDocker::members("shared"),
        RecordingDocker::members("shopdb"),
        RecordingDocker::take_down("shopdb", false),
        RecordingDocker::members("task-login"),
        RecordingDocker::take_down("task-login", true),
    };
    EXPECT_TRUE(test::run_until(b.host.io, [&] { return docker.calls().size() >= expected.size(); }, std::chrono::seconds(60)));
    EXPECT_EQ(docker.argvs(), expected);
}

}  // namespace PALVENOR_TEST_UNIT
