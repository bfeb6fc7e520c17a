// ctest-label: changes
#include "helper/agent-host/src/probe/workspace.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/text.h"
#include "test_support/git_repo.h"
#include "test_support/processes.h"
#include "test_support/run_async.h"
#include "test_support/serving.h"
#include "tests/agent/probe/probe_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// The keys come out in the object's own order, so a comparison with a vector checks their order as
// well as their names.
std::vector<std::string> keys_of(json::Value const& object) {
    std::vector<std::string> out;
    for (auto const& [key, _] : object.items()) out.push_back(key);
    return out;
}

// The 60 s limit lies above the largest budget a caller sets here, 30 s, so a probe that ends near
// its budget is not cut off by this helper.
WorkspaceProbe probe(fs::path const& folder, std::string kind, ProbeTools tools) {
    return test::run_async(probe_workspace(folder, std::move(kind), std::move(tools)), 60s);
}

// An HTTP server on 127.0.0.1 that answers every request 404 and counts them.
struct NotFoundServer {
    // Members are destroyed in reverse order, so `serving` goes before the server and the counter
    // that its handler uses. Keep `serving` below both.
    httplib::Server server;
    // Atomic because the handler counts on the server's threads while the test reads the value on
    // its own.
    std::atomic<int> requests{0};
    test::ServingThread serving;
    int port = 0;
    NotFoundServer() {
        server.Get(".*", [this](httplib::Request const&, httplib::Response& res) {
            ++requests;
            res.status = 404;
        });
        port = serving.start(server);
    }
};

// A port nothing listens on: bound once, then let go.
int refused_port() {
    httplib::Server server;
    return server.bind_to_any_port("127.0.0.1");
}

// Both fake programs write to one log, so a log that is still empty at the end shows that neither
// git nor docker was started. The three cases differ in the reason: the kind, a folder that does
// not exist, and a path that is a file.
TEST(WorkspaceProbe, AScratchOrMissingFolderStartsNothing) {
    test::ProbePrograms programs;
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    struct Case {
        char const* name;
        fs::path folder;
        char const* kind;
    };
    Case const cases[] = {
        {"scratch", dir.path(), "scratch"}, {"missing", dir.path() / "gone", "repo"}, {"a file", dir.path() / "file", "folder"}};
    for (auto const& c : cases) {
        auto const result = probe(c.folder, c.kind, ProbeTools{.git = programs.git, .docker = programs.docker});
        // The result has its full shape even when nothing was looked at. The value of `ms` varies
        // from run to run, so its presence is all that is checked.
        EXPECT_EQ(keys_of(result), (std::vector<std::string>{"cwd", "kind", "git", "stacks", "servers", "ready", "partial", "ms"}))
            << c.name;
        EXPECT_EQ(result["cwd"], c.folder.string()) << c.name;
        EXPECT_EQ(result["kind"], c.kind) << c.name;
        EXPECT_TRUE(result["git"].is_null()) << c.name;
        EXPECT_EQ(result["stacks"], json::Value::array()) << c.name;
        EXPECT_EQ(result["servers"], json::Value::array()) << c.name;
        EXPECT_EQ(result["ready"], false) << c.name;
        // Having nothing to look at is a complete answer; `partial` is for work that was cut
        // short.
        EXPECT_EQ(result["partial"], false) << c.name;
    }
    // One set of programs serves all three cases, so this single check covers them together.
    EXPECT_EQ(programs.calls(), std::vector<std::string>{});
}

TEST(WorkspaceProbe, TheGitStateAgainstTheMainCheckout) {
    test::GitRepo git{"shop"};
    auto const repo = git.main();
    auto const feature = git.add_worktree(git.root() / "shop.worktrees" / "feature", "feature");
    // Five commits that main lacks, then two on main that the feature branch lacks: that gives
    // ahead 5 and behind 2 below.
    for (int i = 0; i < 5; ++i) git.commit_file(feature, fmt::format("f{}.txt", i), "f\n", "feature work");
    git.commit_file(repo, "m1.txt", "m\n", "main work");
    git.commit_file(repo, "m2.txt", "m\n", "main work");
    auto const detached = git.add_detached_worktree(git.root() / "shop.worktrees" / "detached");
    // Three dirty entries: the changed README, the new file, and `src` with its one new file. The
    // empty `src/deep` adds none, since git does not track empty folders.
    test::write_file(repo / "README", "changed\n");
    test::write_file(repo / "new.txt", "new\n");
    test::write_file(repo / "src" / "other.txt", "new\n");
    // Probing from two levels down shows that the main checkout is found from a subfolder, while
    // `cwd` stays the folder that was asked for.
    fs::create_directories(repo / "src" / "deep");

    struct Case {
        char const* name;
        fs::path folder;
        std::string git;
        // Whether git is asked to count commits. On the base branch itself and on a detached HEAD,
        // ahead and behind are 0 without that call.
        bool rev_list;
    };
    Case const cases[] = {
        {"the main checkout, three entries changed", repo / "src" / "deep",
         fmt::format(R"({{"branch":"main","base":"main","main":"{}","dirty":3,"ahead":0,"behind":0}})", repo.string()), false},
        {"5 ahead and 2 behind", feature,
         fmt::format(R"({{"branch":"feature","base":"main","main":"{}","dirty":0,"ahead":5,"behind":2}})", repo.string()), true},
        {"detached", detached,
         fmt::format(R"({{"branch":"HEAD","base":"main","main":"{}","dirty":0,"ahead":0,"behind":0}})", repo.string()), false},
    };
    for (auto const& c : cases) {
        // A new log for each case: with a shared one, the rev-list call of the feature case would
        // still be found in the detached case.
        test::ProbePrograms programs;
        auto const result = probe(c.folder, "repo", ProbeTools{.git = programs.git, .per_command = 20s, .budget = 30s});
        // Compared as text, so the order of the fields counts too.
        EXPECT_EQ(json::write_compact(result["git"]), c.git) << c.name;
        EXPECT_EQ(result["cwd"], c.folder.string()) << c.name;
        EXPECT_EQ(result["partial"], false) << c.name;
        EXPECT_EQ(programs.ran("rev-list"), c.rev_list) << c.name;
    }
    // Outside any repository, git has nothing to say.
    test::ProbePrograms programs;
    // This relies on the temporary folder not lying inside a repository itself.
    test::TempDir plain;
    EXPECT_TRUE(probe(plain.path(), "folder", ProbeTools{.git = programs.git, .per_command = 20s, .budget = 30s})["git"].is_null());
}

TEST(WorkspaceProbe, ContainerLinesGiveTheFoldersStacks) {
    test::ProbePrograms programs;
    test::TempDir dir;
    auto const cwd = dir.path().string();
    int const refused = refused_port();
    // The fields are project, folder, ports and state. The two full `web` lines with ports merge:
    // the trailing slash is ignored, the port listed for IPv4 and IPv6 counts once, and one
    // running container makes the stack running. `api` gets no ports, as an unpublished port, a
    // range and a non-number are all passed over. Lines with no project, another folder or the
    // folder in other letter case give no stack.
    auto const lines = fmt::format(
        "web\t{0}/\t0.0.0.0:{1}->80/tcp, :::{1}->80/tcp\texited\n"
        "web\t{0}\t0.0.0.0:{2}->5432/tcp\trunning\n"
        "web\t{0}\t\texited\n"
        "alone-without-tab\n"
        "\t{0}\t1.2.3.4:9->9/tcp\trunning\n"
        "api\t{0}\t80/tcp, 0.0.0.0:8000-8001->8000-8001/tcp, 127.0.0.1:x->1/tcp\trunning\n"
        "api\t{0}\t\texited\n"
        "db\t{0}\n"
        "db\t{0}\t\texited\n"
        "other\t{0}/elsewhere\t0.0.0.0:9999->1/tcp\trunning\n"
        "case\t{3}\t\trunning\n",
        cwd, refused, 1, text::ascii_upper(cwd));
    programs.containers(lines);
    auto const result = probe(dir.path(), "folder", ProbeTools{.docker = programs.docker, .per_command = 20s, .budget = 30s});
    std::vector<std::string> stacks;
    for (auto const& stack : result["stacks"]) stacks.push_back(json::write_compact(stack));
    // Sorted by project, although the `web` lines came first, and the ports of `web` are in
    // ascending order.
    EXPECT_EQ(stacks, (std::vector<std::string>{
                          fmt::format(R"({{"project":"api","dir":"{}","ports":[],"state":"running"}})", cwd),
                          fmt::format(R"({{"project":"db","dir":"{}","ports":[],"state":"exited"}})", cwd),
                          fmt::format(R"({{"project":"web","dir":"{}","ports":[1,{}],"state":"running"}})", cwd, refused),
                      }));
    // Holds as long as nothing answers HTTP on the two ports of `web`.
    EXPECT_EQ(result["ready"], false);
    EXPECT_EQ(result["partial"], false);
    // A single call lists all containers. The format names its fields in the order that the fake
    // lines above use.
    EXPECT_EQ(programs.calls(), (std::vector<std::string>{
                                    "docker ps --format {{.Label \"com.docker.compose.project\"}}\t{{.Label "
                                    "\"com.docker.compose.project.working_dir\"}}\t{{.Ports}}\t{{.State}}"}));
}

TEST(WorkspaceProbe, AnyHttpAnswerOfAStackPortMakesItReady) {
    NotFoundServer server;
    int const refused = refused_port();
    // A proxy named by the environment is never asked: these requests stay on this computer.
    test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
    // Both spellings are set because programs differ in which they read. A request sent through
    // this proxy would not reach the server, and the 404 case would fail.
    test::ScopedEnv upper_proxy("HTTP_PROXY", "http://127.0.0.1:1");
    struct Case {
        char const* name;
        std::vector<int> ports;
        bool ready;
    };
    // In the last case the refused port is listed first, so one refusal must not settle the answer
    // for the whole stack.
    Case const cases[] = {{"a 404", {server.port}, true}, {"refused", {refused}, false}, {"both", {refused, server.port}, true}};
    for (auto const& c : cases) {
        test::ProbePrograms programs;
        test::TempDir dir;
        std::string ports;
        // Joins the ports the way docker prints them, with a comma and a space between two
        // entries.
        for (auto const p : c.ports) ports += fmt::format("{}0.0.0.0:{}->80/tcp", ports.empty() ? "" : ", ", p);
        programs.containers(fmt::format("web\t{}\t{}\trunning\n", dir.path().string(), ports));
        auto const result = probe(dir.path(), "folder", ProbeTools{.docker = programs.docker, .per_command = 20s, .budget = 30s});
        EXPECT_EQ(result["ready"], c.ready) << c.name;
        EXPECT_EQ(result["partial"], false) << c.name;
    }
    // One request from the 404 case and one from the case with both ports; the refused case never
    // reaches this server.
    EXPECT_EQ(server.requests.load(), 2);
}

TEST(WorkspaceProbe, ACommandPastItsLimitIsKilledAndMakesTheProbePartial) {
    NotFoundServer server;
    struct Case {
        char const* name;
        bool docker_hangs;
        ProbeTools limits;
        bool http_sent;
    };
    Case const cases[] = {
        // docker's own lines never come; the probe ends near its budget.
        {"docker hangs", true, ProbeTools{.per_command = 1s, .budget = 3s}, false},
        // git holds the first step to the budget: the ports found are not asked.
        {"no time left for the ports", false, ProbeTools{.per_command = 1s, .budget = 1s}, false},
    };
    for (auto const& c : cases) {
        // The snippet runs before the real git is started, and its 30 s outlast both limits of
        // that case.
        test::ProbePrograms programs(c.docker_hangs ? "" : "sleep 30");
        test::TempDir dir;
        programs.containers(fmt::format("web\t{}\t0.0.0.0:{}->80/tcp\trunning\n", dir.path().string(), server.port));
        if (c.docker_hangs) programs.hang_docker();
        // A copy, because the cases are const and the program paths are new in each round.
        auto tools = c.limits;
        tools.git = programs.git;
        tools.docker = programs.docker;
        auto const start = std::chrono::steady_clock::now();
        auto const result = probe(dir.path(), "folder", tools);
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result["partial"], true) << c.name;
        EXPECT_EQ(result["ready"], false) << c.name;
        // An earlier end would mean that the command was not given its full time.
        EXPECT_GE(took, tools.per_command) << c.name;
        // The 20 s are slack for a loaded machine, yet waiting for the sleeper still fails: 1 s +
        // 20 s is below git's 30 s, and 3 s + 20 s is far below docker's 600 s.
        EXPECT_LT(took, tools.budget + 20s) << c.name;
        if (c.docker_hangs) {
            EXPECT_EQ(result["stacks"], json::Value::array()) << c.name;
            // The fake writes its pid and then uses exec, so this pid is that of the sleep itself
            // and not of a shell around it.
            EXPECT_TRUE(test::process_ended(programs.docker_pid())) << c.name;
        } else {
            // What docker answered is kept even though git was killed.
            EXPECT_EQ(result["stacks"].size(), 1u) << c.name;
        }
    }
    // In the first case no port was ever learned; in the second the budget was spent before the
    // port could be asked.
    EXPECT_EQ(server.requests.load(), 0);
}

TEST(WorkspaceProbe, ADroppedProbeLeavesNoProcess) {
    using namespace asio::experimental::awaitable_operators;
    test::ProbePrograms programs;
    programs.hang_docker();
    test::TempDir dir;
    auto const pid_file = programs.dir.path() / "docker.pid";
    // A coroutine lambda reads its captures through the lambda object, so it is kept in a named
    // variable that outlives the run.
    auto started = [&]() -> Task<int> {
        while (!fs::exists(pid_file)) co_await sleep_for(20ms);
        co_return 0;
    };
    // The `||` cancels the side that is still running once the other ends. With limits of 120 s
    // against the 60 s of the run, the probe's own timeout cannot be what ends docker.
    auto const first = test::run_async(
        probe_workspace(dir.path(), "folder", ProbeTools{.docker = programs.docker, .per_command = 120s, .budget = 120s}) ||
            started(),
        60s);
    // Index 1 is the right-hand side: the fake had started, and the probe was dropped while it
    // waited.
    EXPECT_EQ(first.index(), 1u);
    // Without a readable pid file the pid is -1, and the check below would say nothing about the
    // fake.
    ASSERT_GT(programs.docker_pid(), 0);
    EXPECT_TRUE(test::process_ended(programs.docker_pid()));
}

}  // namespace PALVENOR_TEST_UNIT
