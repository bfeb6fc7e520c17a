// ctest-label: helper tools
// "code.open" jobs from the fake workspace through a real runner, as a person's computer takes them:
// the workspace's settings as the helper keeps them, a repository that real git clones from a bare
// repository served over plain HTTP, and a recording `code` first on the search path. Also which
// program each tool runs.
#include "helper/src/agents/code_open.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/workspace.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/home/registries.h"
#include "helper/src/link/run.h"
#include "platform/text.h"
#include "test_support/git_repo.h"
#include "test_support/paired_home.h"
#include "test_support/recording_program.h"
#include "test_support/runner_options.h"
#include "test_support/serving.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Each case names what the workspace sets, what the local file sets and the five programs that
// must come out. With claude, "my-claude" beats the workspace's executable although it is a bare
// name: the executable check applies to workspace paths alone.
TEST(CodeOpenPrograms, TheLocalFileWinsAWorkspacePathOnlyWhenItIsAnExecutable) {
    test::TempDir dir;
    auto const tool = (dir.path() / "tool").string();
    test::write_file(tool, "#!/bin/sh\n", true);
    auto const plain = (dir.path() / "plain.txt").string();
    test::write_file(plain, "not a program");
    struct Case {
        char const* label;
        ToolPaths workspace;
        // Only claude_code is seen to reach the result from here; a cursor_cli in the local file
        // leaves the editor at "cursor".
        agent::Programs local;
        paths::LaunchPrograms expected;
    };
    Case const cases[] = {
        {"nothing set", {}, {}, {"codex", "claude", "cursor", "code", "zed"}},
        {"blank vscode", {.vscode = "  "}, {}, {"codex", "claude", "cursor", "code", "zed"}},
        {"local claude", {.claude_code = " "}, {.claude_code = "/opt/claude"}, {"codex", "/opt/claude", "cursor", "code", "zed"}},
        {"local wins", {.claude_code = tool, .codex_cli = tool}, {.claude_code = "my-claude"},
         {tool, "my-claude", "cursor", "code", "zed"}},
        {"the agents file's cursor plays no part", {}, {.cursor_cli = tool}, {"codex", "claude", "cursor", "code", "zed"}},
        {"executable editors", {.cursor = tool, .vscode = tool, .zed = tool}, {}, {"codex", "claude", tool, tool, tool}},
        {"relative, missing or not executable", {.claude_code = "bin/claude", .cursor = "/no/such", .vscode = plain, .zed = "zed-x"},
         {}, {"codex", "claude", "cursor", "code", "zed"}},
    };
    for (auto const& c : cases) {
        auto const p = code_open_programs(c.workspace, c.local);
        auto const& e = c.expected;
        // Tying the members compares all five at once without needing an equality operator on the
        // type, and the label tells which case broke.
        EXPECT_EQ(std::tie(p.codex_cli, p.claude_code, p.cursor, p.vscode, p.zed),
                  std::tie(e.codex_cli, e.claude_code, e.cursor, e.vscode, e.zed))
            << c.label;
    }
}

// A folder served over plain HTTP (git's dumb protocol), and a port that takes connections but never
// answers.
struct GitServer {
    GitServer() {
        // The folder is still empty here. Files are looked up on disk at each request, so
        // repositories added later by serve() are found without a restart.
        server.set_mount_point("/", root.path().string());
        port = serving.start(server);
        // This socket listens but nothing ever calls accept on it. The kernel still completes the
        // handshake from the backlog, so a client connects, sends its request and then waits for
        // bytes that never come.
        quiet = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port stays 0 and bind picks a free one; a fixed number could clash with
        // another test running at the same time.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(quiet, 8);
        // getsockname reads this as the buffer's size and writes back the length used, so it must
        // be set before the call.
        socklen_t len = sizeof addr;
        ::getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len);
        // The kernel reports the port in network byte order, while address() needs the plain
        // number.
        quiet_port = ntohs(addr.sin_port);
    }
    // The serving thread is stopped before the members go away, since it uses both the server and
    // the folder it serves.
    ~GitServer() {
        serving.stop();
        ::close(quiet);
    }
    // A bare copy of `repo` at "<owner>/<name>.git", ready to be served.
    std::string serve(test::GitRepo const& repo, std::string const& owner, std::string const& name) {
        // For example, "acme" and "app" give root/acme/app.git, the same path that address() puts
        // in the URL.
        auto const bare = root.path() / owner / (name + ".git");
        fs::create_directories(bare.parent_path());
        test::git_ok(root.path(), {"clone", "--quiet", "--bare", repo.main().string(), bare.string()});
        // Writes the ref and pack lists that a dumb HTTP client fetches first, because a plain
        // file server cannot work them out itself. It has to run after the clone, and again if the
        // bare copy ever gets new commits.
        test::git_ok(bare, {"update-server-info"});
        return address(owner, name);
    }
    // An `at` of 0 means the serving port. Passing quiet_port gives an address that connects but
    // never answers. Nothing checks that the repository exists, which is how a missing one is
    // named.
    std::string address(std::string const& owner, std::string const& name, int at = 0) const {
        return fmt::format("http://127.0.0.1:{}/{}/{}.git", at ? at : port, owner, name);
    }
    test::TempDir root;
    httplib::Server server;
    test::ServingThread serving;
    int port = 0;
    int quiet = -1;
    int quiet_port = 0;
};

// The repository's address is escaped so that its own ":" and "/" stay inside one query value.
// `extra` is appended as it is, so it must start with "&" and be escaped already.
std::string link_to(std::string const& tool, std::string const& repo, std::string const& extra = "") {
    return "palvenor://open?tool=" + tool + "&repo=" + httplib::detail::encode_query_param(repo) + extra;
}

// A paired home whose runner serves the fake workspace, with the recording `code` (and git) first on
// the search path and a folder for clones.
class CodeOpen : public ::testing::Test {
protected:
    // The order counts: the recording program and the search path must be in place, and the
    // program cache emptied, before start() launches a runner that looks programs up.
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (tmp.path() / "agent-host").c_str(), 1);
        ws.set_poll_hold(100ms);
        fs::create_directories(bin);
        fs::create_directories(clones);
        test::write_recording_program(bin / "code", record);
        // The old search path stays behind the test's folder, so git is still found there while
        // `code` resolves to the recorder.
        path.emplace("PATH", (bin.string() + ":" + old_path).c_str());
        // Lookups are remembered in this process, so an answer found under another test's search
        // path would otherwise be used here.
        agent::forget_program_cache();
        helper_id = ws.add_helper(secret, "Test computer", "personal");
        // The returned folder is the one handed to the runner as its workspace_dir and the one
        // start() watches for the "online" state.
        folder = test::write_pairing(home, ws.address(), helper_id, secret, "personal");
        // Short enough to wait out in a test, and the silent clone test expects exactly this
        // number in its message.
        options.timings.job.clone = 3s;
    }
    void TearDown() override {
        stop->store(true);
        // The future is valid only if the test called start(). The wait lets the runner leave
        // before the fixture's folders and fake workspace are torn down.
        if (runner.valid()) runner.wait_for(60s);
        // The cache may now hold paths inside this test's temporary folder, which is about to be
        // deleted.
        agent::forget_program_cache();
    }
    void start() {
        Config c;
        c.workspace = ws.address();
        c.helper_id = helper_id;
        c.name = "Test computer";
        c.mode = "personal";
        c.secret_store = "file";
        RunnerStart s{.home = home, .workspace_dir = folder, .config = c, .secret = secret, .stop = stop,
                      .update_switch = true, .restart_switch = false, .options = options};
        // The start record is captured by value because this function returns while the runner is
        // still working. The async policy forces a thread of its own; a deferred call would not
        // run during the wait below.
        runner = std::async(std::launch::async, [s] { return run_workspace(s); });
        ASSERT_TRUE(test::eventually([&] { return test::status_state(folder) == "online"; }));
    }
    // The workspace's settings, once the helper keeps them.
    void settings(Value value) {
        // The fake workspace gets the new value before the refresh is requested, or the runner
        // could fetch the old settings and use up the request.
        ws.set_agent_settings(helper_id, value);
        request_agents_refresh(ws.address());
        auto const roots = value.value("clone_roots", Value::array());
        bool const on_demand = value.value("clone_on_demand", false);
        // Only the number of roots and the switch are compared, so a new value has to differ from
        // the kept one in at least one of them for this to be a real wait.
        ASSERT_TRUE(test::eventually([&] {
            auto const kept = load_workspace_settings(home, ws.address());
            return kept.clone_roots.size() == roots.size() && kept.clone_on_demand == on_demand;
        })) << value.dump();
    }
    // The finish of one code.open job with these inputs.
    Value open(Value inputs) {
        // A fresh id for each job (job-1, job-2 and so on) keeps the wait below from being
        // answered by an earlier job's finish.
        auto const id = "job-" + std::to_string(++jobs);
        Value job{{"id", id}, {"title", "Open"}, {"action", "code.open"}};
        // A null argument leaves the member out altogether, which covers a job that carries no
        // inputs.
        if (!inputs.is_null()) job["inputs"] = std::move(inputs);
        ws.add_job(job);
        auto finish = ws.wait_for_finish(id, 60s);
        EXPECT_TRUE(finish) << id;
        // A job that never finished gives a null value, so the caller's comparison fails too
        // instead of reading an empty optional.
        return finish.value_or(Value());
    }
    // There are two levels of status: the job itself is "done", while the outcome the person sees
    // is the status inside its outputs.
    static Value done(Value outputs) { return Value{{"status", "done"}, {"outputs", std::move(outputs)}}; }
    // Even a failure travels as a done job; `command` is present and null, not left out, and the
    // comparisons are exact.
    static Value failed(std::string message) {
        return done(Value{{"status", "failed"}, {"message", std::move(message)}, {"command", nullptr}});
    }

    test::TempDir tmp;
    // Built from `tmp`, so it has to stay declared after it, as do the other paths below.
    fs::path home = tmp.path() / "home";
    fs::path bin = tmp.path() / "bin";
    fs::path clones = tmp.path() / "clones";
    fs::path record = tmp.path() / "code.json";
    // Read while the fixture is constructed, before SetUp changes the variable. An unset variable
    // becomes an empty string, since a null pointer cannot be turned into one.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::optional<test::ScopedEnv> path;
    test::GitRepo repo{"app"};
    GitServer git;
    fakes::FakeWorkspace ws;
    std::string secret = "s3cret-value";
    std::string helper_id;
    fs::path folder;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RunnerOptions options = test::fast_runner_options();
    std::future<EndCode> runner;
    int jobs = 0;
};

TEST_F(CodeOpen, WhatIsMissingIsToldInTheOutputsOfADoneJob) {
    start();
    // The switch is on but there are no folders, so the answer below shows that the switch alone
    // is not enough.
    settings(Value{{"clone_roots", Value::array()}, {"clone_on_demand", true}});
    auto const remote = git.serve(repo, "acme", "app");
    // The expected text is taken from the parser's own error for an empty link, so it follows any
    // rewording there. Missing inputs and a url that is a number both end up as that error.
    EXPECT_EQ(open(nullptr), failed("Invalid Palvenor link: " + paths::parse_open_link("").error().text()));
    EXPECT_EQ(open(Value{{"url", 7}, {"clone", true}}),
              failed("Invalid Palvenor link: " + paths::parse_open_link("").error().text()));
    // The roots come before any lookup: the link's repository is never asked for.
    EXPECT_EQ(open(Value{{"url", link_to("vscode", remote)}}),
              failed("No folders hold your repositories on this computer yet: add them on its row in Palvenor."));
    settings(Value{{"clone_roots", {clones.string()}}, {"clone_on_demand", false}});
    // The job approves the clone, yet the computer's own switch is off and wins. The folder now
    // exists in the settings, so this is a later refusal than the one about missing folders.
    EXPECT_EQ(open(Value{{"url", link_to("vscode", remote)}, {"clone", true}}),
              failed("The repository is not in the folders that hold your repositories here: clone it there, or "
                     "turn on Clone missing repositories on this computer's row in Palvenor."));
    EXPECT_TRUE(fs::is_empty(clones));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(CodeOpen, AnApprovedCloneComesOverHttpAndOpensTheEditor) {
    start();
    settings(Value{{"clone_roots", {clones.string()}}, {"clone_on_demand", true}});
    auto const remote = git.serve(repo, "acme", "app");
    // The folder comes from the end of the remote's address: /acme/app.git becomes acme/app under
    // the clone root, without the ".git".
    auto const target = (clones / "acme" / "app").string();
    auto const url = link_to("vscode", remote, "&branch=main");
    Value const required = done(Value{{"status", "clone_required"}, {"remote", remote}, {"target", target}});
    EXPECT_EQ(open(Value{{"url", url}, {"prompt", "ignored by editors"}}), required);
    // Only the boolean true counts as approval; the text "true" gets the same clone_required
    // answer as no approval at all.
    EXPECT_EQ(open(Value{{"url", url}, {"clone", "true"}}), required);
    EXPECT_TRUE(fs::is_empty(clones)) << "nothing changes on disk";
    EXPECT_FALSE(fs::exists(record));

    EXPECT_EQ(open(Value{{"url", url}, {"clone", true}}), done(Value{{"status", "ok"}}));
    EXPECT_EQ(test::read_text(clones / "acme" / "app" / "README"), "a repository of the tests\n");
    // The finish of the job does not promise that the editor has already written its record, so
    // the record is waited for.
    auto const started = test::wait_for_record(record);
    ASSERT_TRUE(started);
    // The clone's folder is the only argument and also the working directory; the branch travels
    // in the environment alone.
    EXPECT_EQ((*started)["argv"], Value::array({target}));
    EXPECT_EQ((*started)["cwd"], target);
    EXPECT_EQ((*started)["env"], test::env_pairs({{"PALVENOR_TOOL", "vscode"},
                                                  {"PALVENOR_REPO_REMOTE", remote},
                                                  {"PALVENOR_REPO_PATH", target},
                                                  {"PALVENOR_BRANCH", "main"}}));
    // Found now: opened again without a clone.
    fs::remove(record);
    // The same inputs gave clone_required earlier. The first record was removed so that the wait
    // below can only see a second launch.
    EXPECT_EQ(open(Value{{"url", url}}), done(Value{{"status", "ok"}}));
    EXPECT_TRUE(test::wait_for_record(record));
}

TEST_F(CodeOpen, AFailedOrSilentCloneIsReported) {
    start();
    settings(Value{{"clone_roots", {clones.string()}}, {"clone_on_demand", true}});
    // The address is well formed but nothing was served under it, so the file server answers 404
    // and git fails quickly.
    auto const missing = git.address("acme", "missing");
    auto const answer = open(Value{{"url", link_to("zed", missing)}, {"clone", true}});
    auto const message = answer["outputs"].value("message", "");
    // What follows the prefix is git's own wording, so only the prefix and a telling part of it
    // are checked.
    EXPECT_TRUE(message.starts_with("git clone failed: ")) << answer.dump();
    EXPECT_NE(message.find("not found"), std::string::npos) << message;
    // Program output usually ends with a line break, which must not reach the message shown to a
    // person.
    EXPECT_EQ(message, palvenor::text::trimmed(message));
    EXPECT_EQ(answer["outputs"]["command"], nullptr);

    auto const started = std::chrono::steady_clock::now();
    // The connection succeeds and then stays silent, so nothing but the clone limit set in SetUp
    // can end it.
    auto const silent = open(Value{{"url", link_to("zed", git.address("quiet", "app", git.quiet_port))}, {"clone", true}});
    EXPECT_EQ(silent, failed("git clone failed: it took longer than 3 seconds"));
    // The lower bound shows that the clone really waited out its limit; a refused connection would
    // have come back at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::helper
