// ctest-label: tasks
// The agent's token check and mint, the tools-endpoint probe, the folder resolution and the session
// preparation's ids, worktrees and fallbacks, against the fake workspace, local servers and real git.
#include <gtest/gtest.h>

#include <httplib.h>

#include <set>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "helper/agent-host/src/setup/lanes/warm.h"
#include "helper/agent-host/src/setup/task/credential.h"
#include "helper/agent-host/src/setup/task/folder.h"
#include "helper/agent-host/src/setup/task/session.h"
#include "tests/agent/session/session_bench.h"
#include "tests/agent/setup/task_bench.h"
#include "test_support/serving.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// A local server whose every answer the test sets.
struct LocalServer {
    httplib::Server server;
    test::ServingThread serving;
    int port = 0;
    std::mutex mutex;
    std::vector<std::string> seen;  // "METHOD path Authorization"
    // The handler captures this, so the object has to stay where it was built. The routes are set
    // before the port is opened, and a client can therefore not arrive ahead of them.
    explicit LocalServer(std::function<void(httplib::Request const&, httplib::Response&)> answer) {
        auto handler = [this, answer](httplib::Request const& req, httplib::Response& res) {
            {
                // The lock covers the recording alone, as an answer that sleeps would otherwise
                // hold up requests() and other clients. The entry is made before the answer, so a
                // request whose client gives up still counts.
                std::lock_guard lock(mutex);
                seen.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
            }
            answer(req, res);
        };
        server.Get(".*", handler);
        server.Post(".*", handler);
        port = serving.start(server);
    }
    ~LocalServer() { stop(); }  // before the members its answers use go
    void stop() { serving.stop(); }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// The tail of a saved token's key, put after the workspace's address with the space as separator.
std::string const kWorkspaceKey = " agent-1";

// The table shows what the check's status leads to. Of the refusals only 401 throws the old token
// away and mints; 403, 500 and 302 fail with the old token still saved, so a passing fault of the
// workspace does not cost the agent its token.
TEST(AgentToken, CheckMintAndTheirFailures) {
    struct Case {
        char const* name;
        std::optional<std::string> saved;
        int check_status;        // what /v1/users/me answers
        std::string check_body;
        std::optional<std::string> error;  // none: success
        bool minted;
        bool kept;  // a token is saved afterwards
    };
    Case const cases[] = {
        {"a valid token: one check, no mint", "tok-old", 200, "{}", std::nullopt, false, true},
        {"no token: a mint, no check", std::nullopt, 200, "{}", std::nullopt, true, true},
        {"401: forgotten and minted", "tok-old", 401, "{}", std::nullopt, true, true},
        {"403 with a detail", "tok-old", 403, R"({"detail":"agent disabled"})", "agent disabled", false, true},
        {"403 without", "tok-old", 403, "", "the workspace refused this agent's token", false, true},
        {"500", "tok-old", 500, "{}", "token check failed (500)", false, true},
        {"a redirect is a status", "tok-old", 302, "", "token check failed (302)", false, true},
    };
    for (auto const& c : cases) {
        test::TaskBench b;
        // The check goes to a server of its own standing in for the workspace's address; a redirect
        // points at another one, which must get nothing.
        LocalServer elsewhere([](httplib::Request const&, httplib::Response& res) { res.status = 200; });
        // Declared after elsewhere, whose address its answer uses, so it stops first.
        LocalServer workspace([&](httplib::Request const&, httplib::Response& res) {
            res.status = c.check_status;
            if (c.check_status == 302) res.set_header("Location", elsewhere.address() + "/v1/users/me");
            res.set_content(c.check_body, "application/json");
        });
        b.services->settings.workspace = workspace.address();
        if (c.saved) b.services->tokens[workspace.address() + kWorkspaceKey] = *c.saved;
        auto done = b.run(ensure_agent_token(*b.host, "agent-1"));
        if (c.error) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error().text, *c.error) << c.name;
        } else {
            EXPECT_TRUE(done) << c.name << ": " << done.error().text;
        }
        auto const checks = workspace.requests();
        // One request for a saved token, none without. In the 302 case a request at elsewhere
        // would mean that the redirect was followed.
        EXPECT_EQ(checks.size(), c.saved ? 1u : 0u) << c.name;
        if (c.saved) EXPECT_EQ(checks[0], "GET /v1/users/me Bearer " + *c.saved) << c.name;
        EXPECT_TRUE(elsewhere.requests().empty()) << c.name;
        // Mints go to the bench's own fake workspace and not to the local server, so the two
        // counts stay apart.
        auto const mints = b.log("POST", "/api/user/tokens");
        EXPECT_EQ(mints.size(), c.minted ? 1u : 0u) << c.name;
        auto const it = b.services->tokens.find(workspace.address() + kWorkspaceKey);
        EXPECT_EQ(it != b.services->tokens.end(), c.kept) << c.name;
        if (c.minted && it != b.services->tokens.end()) {
            // After a 401 the saved token must be a new one: finding some token there would also
            // be true of the refused one left in place.
            EXPECT_NE(it->second, "tok-old") << c.name;
            // The new token shows in no log line.
            EXPECT_EQ(test::log_text().find(it->second), std::string::npos) << c.name;
        }
    }
}

// Each scripted answer serves the next mint, so the order of the calls matters. In the last step
// the mint succeeds and the store fails: the store's error is returned and no token remains.
TEST(AgentToken, MintFailuresAndTheName) {
    test::TaskBench b;
    b.services->settings.app = "";
    // 41 characters is one over the limit; an id of 40 passes in the session test further down.
    EXPECT_EQ(b.run(ensure_agent_token(*b.host, std::string(41, 'a'))).error().text, "invalid agent id");
    // raw_token is there but is a number, which counts as no token.
    b.api.script("POST", "/api/user/tokens", {.status = 200, .body = R"({"raw_token":7})"});
    EXPECT_EQ(b.run(ensure_agent_token(*b.host, "agent-1")).error().text, "workspace did not return a token");
    EXPECT_EQ(Value::parse(b.log("POST", "/api/user/tokens")[0].body)["name"], "Palvenor Agent Host");
    b.api.script("POST", "/api/user/tokens", {.status = 400, .body = R"({"message":"no more tokens"})"});
    EXPECT_EQ(b.run(ensure_agent_token(*b.host, "agent-1")).error().text, "no more tokens");
    b.services->store_error = "the keychain is locked";
    EXPECT_EQ(b.run(ensure_agent_token(*b.host, "agent-1")).error().text, "the keychain is locked");
    EXPECT_TRUE(b.services->tokens.empty());
}

TEST(AgentToken, SetUpsOfOneAgentAtOnceMintOnceAndShareTheToken) {
    test::TaskBench b;
    // Three first set-ups at once, two of them of one agent: each looks for a saved token before any
    // mint has answered.
    auto all = b.run([](HostState& host) -> Task<std::vector<std::expected<void, Error>>> {
        using namespace asio::experimental::awaitable_operators;
        // The && runs the three side by side and waits for all of them. A failure comes back as a
        // value in its own result and not as an exception, so one failed set-up does not cancel
        // the others.
        auto [one, two, other] = co_await (ensure_agent_token(host, "agent-1") && ensure_agent_token(host, "agent-1") &&
                                           ensure_agent_token(host, "agent-2"));
        co_return std::vector{one, two, other};
    }(*b.host));
    for (auto const& done : all) EXPECT_TRUE(done) << done.error().text;
    auto const mints = b.log("POST", "/api/user/tokens");
    ASSERT_EQ(mints.size(), 2u);  // one per agent
    // Two mints could still both be for agent-1; the set of user ids shows one for each agent.
    std::set<std::string> minted_for;
    for (auto const& m : mints) minted_for.insert(Value::parse(m.body)["user_id"].get<std::string>());
    EXPECT_EQ(minted_for, (std::set<std::string>{"agent-1", "agent-2"}));
    // The set-up that waited took the token the first one saved, without checking it again.
    EXPECT_TRUE(b.log("GET", "/v1/users/me").empty());
    EXPECT_EQ(b.services->tokens.size(), 2u);
    // A later set-up checks the saved token as ever.
    EXPECT_TRUE(b.run(ensure_agent_token(*b.host, "agent-1")));
    EXPECT_EQ(b.log("GET", "/v1/users/me").size(), 1u);
    EXPECT_EQ(b.log("POST", "/api/user/tokens").size(), 2u);
}

// The probe asks whether the endpoint answers and not whether it accepts the request: 401 and 404
// pass at once, while a 503 or a timeout leads to a second and last attempt, whose outcome counts.
TEST(ToolsProbe, ReachableStatusesAndTheLastFailure) {
    auto limits = test::fast_task_limits();
    limits.tools_probe = 1500ms;
    struct Case {
        char const* name;
        std::vector<int> statuses;  // per attempt; 0: no answer in time
        std::optional<std::string> error;
        std::size_t attempts;
    };
    Case const cases[] = {
        {"401 is reachable", {401}, std::nullopt, 1},
        {"404 is reachable", {404}, std::nullopt, 1},
        {"503 twice", {503, 503}, "palvenor tools unreachable: the workspace answered 503", 2},
        {"503 then fine", {503, 200}, std::nullopt, 2},
        {"no answer in time twice", {0, 0}, "palvenor tools unreachable: no answer in time", 2},
    };
    for (auto const& c : cases) {
        std::atomic<std::size_t> n{0};
        LocalServer tools([&](httplib::Request const&, httplib::Response& res) {
            auto const i = n++;
            // The index stops at the last entry, so an attempt too many repeats the last status
            // and shows in the count instead of reading past the vector.
            auto const status = c.statuses[std::min(i, c.statuses.size() - 1)];
            // One second beyond the probe's limit, 2.5 s against 1.5 s. The 200 that follows comes
            // too late and must not count as reached.
            if (status == 0) std::this_thread::sleep_for(limits.tools_probe + 1s);
            res.status = status == 0 ? 200 : status;
        });
        asio::io_context io;
        auto probed = test::run_async(io, probe_tools_endpoint(tools.address() + "/mcp", "tok", limits), 30s);
        EXPECT_EQ(probed ? std::nullopt : std::optional(probed.error().text), c.error) << c.name;
        if (!probed) EXPECT_TRUE(is(probed.error(), TaskSessionFailure::ToolsUnreachable)) << c.name;
        EXPECT_EQ(tools.requests().size(), c.attempts) << c.name;
        EXPECT_EQ(tools.requests()[0], "POST /mcp Bearer tok") << c.name;
    }
    // A first attempt that times out and a second that finds nobody report the second.
    std::optional<LocalServer> slow;
    slow.emplace([&](httplib::Request const&, httplib::Response& res) {
        std::this_thread::sleep_for(limits.tools_probe + 500ms);
        res.status = 200;
    });
    auto const address = slow->address() + "/mcp";
    asio::io_context io;
    auto probe = [](std::string a, TaskSetupLimits l, std::optional<LocalServer>* server) -> Task<std::expected<void, Error>> {
        auto ex = co_await asio::this_coro::executor;
        // The server goes away during the pause between the two attempts.
        asio::co_spawn(ex, [](TaskSetupLimits lim, std::optional<LocalServer>* s) -> Task<void> {
            // Times from the start: the first attempt gives up at 1.5 s, the server is taken down
            // from 1.55 s, its sleeping answer ends at 2.0 s, and the second attempt comes at
            // about 3.0 s, after the 1.5 s pause.
            co_await sleep_for(lim.tools_probe + 50ms);
            // Destroying the server may have to wait for the answer that still sleeps, so it
            // happens on another thread and the io_context stays free for the probe.
            std::thread([s] { s->reset(); }).detach();
        }(l, server), asio::detached);
        co_return co_await probe_tools_endpoint(a, "tok", l);
    };
    limits.tools_probe_pause = 1500ms;
    auto both = test::run_async(io, probe(address, limits, &slow), 30s);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text, "palvenor tools unreachable: no connection");
    EXPECT_TRUE(is(both.error(), TaskSessionFailure::ToolsUnreachable));
}

// A hint that cannot be used gives an empty TaskFolder rather than an error. A place outside the
// roots and a root that does not open leave a log line; a blank hint, a file and a relative path
// are passed over in silence.
TEST(TaskFolder, HintsRootsAndClones) {
    test::TaskBench b;
    auto const inside = b.repo.root() / "inside";
    fs::create_directories(inside);
    test::TempDir outside;
    auto const file = inside / "a-file";
    test::write_file(file, "x");
    // A link inside the roots to a folder outside them counts by where it leads.
    fs::create_symlink(outside.path(), inside / "link-out");
    HostSettings settings;
    settings.clone_roots = {inside};  // the account's home folder lies outside
    std::vector<paths::RootEntry> roots;
    auto const home = std::getenv("HOME") ? fs::path(std::getenv("HOME")) : fs::path("/");
    struct Case {
        char const* name;
        std::string hint;
        TaskFolder folder;
        char const* log;  // a part of the log line, "" for none
    };
    std::vector<Case> const cases = {
        {"blank", "  \t ", {}, ""},
        {"a folder inside a clone root", "  " + inside.string() + " ", {inside, TaskFolderKind::Folder}, ""},
        {"a folder outside every root", outside.path().string(), {}, "is outside this computer's storage roots"},
        {"a link that leads out", (inside / "link-out").string(), {}, "is outside this computer's storage roots"},
        {"~ outside the roots", "~/", {}, "is outside this computer's storage roots"},
        {"~ and a backslash is no home", "~\\x", {}, ""},
        {"a file", file.string(), {}, ""},
        {"a root the computer does not see", "media:clips", {}, "does not open here: "},
        {"relative", "inside", {}, ""},
    };
    for (auto const& c : cases) {
        // Reading the log also empties it, so the text read after the call holds this case's lines
        // alone.
        test::log_text();
        EXPECT_EQ(resolve_task_folder(settings, roots, "", c.hint), c.folder) << c.name;
        auto const log = test::log_text();
        if (std::string(c.log).empty()) EXPECT_EQ(log, "") << c.name;
        else EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    }
    (void)home;
    // A clone of the board's repository answers "repo", also after a hint that names no folder; no
    // clone roots, no lookup.
    settings.clone_roots = {b.repo.root()};
    b.repo.git({"remote", "add", "origin", "https://git.example.com/team/shop.git"});
    EXPECT_EQ(resolve_task_folder(settings, roots, "https://git.example.com/team/shop.git", file.string()),
              (TaskFolder{b.repo.main(), TaskFolderKind::Repo}));
    settings.clone_roots = {};
    EXPECT_EQ(resolve_task_folder(settings, roots, "https://git.example.com/team/shop.git", ""), TaskFolder{});
}

// A plain request with no branch, no lane and the repository itself as folder; each test changes
// just the fields it is about. It saves no token, so the caller has to put one on the bench first.
TaskSessionRequest request_for(test::TaskBench const& b) {
    TaskSessionRequest r;
    r.agent_id = "agent-1";
    r.board_id = "board-1";
    r.folder = b.repo.main().string();
    r.session_key = "chat-1";
    r.spec = AgentSpec{"claude", "fable", ""};
    return r;
}

TEST(TaskSession, IdsAddressAndWorktreePlaces) {
    test::TaskBench b;
    // The doubled slash becomes part of the key the tokens are saved under, while the tools
    // address has to come out with a single one before mcp.
    b.services->settings.workspace = b.api.base_url() + "//";
    b.services->tokens[b.api.base_url() + "// agent-1"] = "tok-1";
    struct IdCase {
        std::string agent, board, error;
    };
    // The first four fail on their form: too long, a dot, a letter outside ASCII, a slash in the
    // board id. The last, agent-2, is well formed but has no saved token.
    std::vector<IdCase> const ids = {
        {std::string(41, 'a'), "", "invalid agent id"},
        {"agent.1", "", "invalid agent id"},
        {"agent-é", "", "invalid agent id"},
        {"agent-1", "board/1", "invalid board id"},
        {"agent-2", "", "no credential for this agent on this computer - provision it first"},
    };
    for (auto const& c : ids) {
        auto r = request_for(b);
        r.agent_id = c.agent;
        r.board_id = c.board;
        auto failed = b.run(prepare_task_session(*b.host, r));
        ASSERT_FALSE(failed) << c.agent;
        EXPECT_EQ(failed.error().text, c.error);
    }
    EXPECT_TRUE(b.log("POST", "/mcp").empty());

    struct Case {
        char const* name;
        bool branch;
        bool in_folder;
        std::string folder;
        std::string lane;
        char const* kind;
        bool worktree;
        char const* scope;
    };
    // Two rules show in the table. A branch makes the scope task, and its absence board. A
    // worktree is made with a branch, a folder and in_folder off; in the folder and in scratch the
    // lane id makes none.
    std::vector<Case> const cases = {
        {"a 40-character id and no branch", false, false, b.repo.main().string(), "", "folder", false, "board"},
        {"in its folder with a branch", true, true, b.repo.main().string(), "lane-x", "folder", false, "task"},
        {"scratch with a branch", true, false, "", "lane-x", "scratch", false, "task"},
        {"its own worktree", true, false, b.repo.main().string(), "", "worktree", true, "task"},
    };
    for (auto const& c : cases) {
        auto r = request_for(b);
        // 39 letters and a digit make 40 characters, which is accepted; 41 failed above.
        r.agent_id = std::string(39, 'a') + "1";
        b.services->tokens[b.api.base_url() + "// " + r.agent_id] = "tok-1";
        r.folder = c.folder;
        r.in_folder = c.in_folder;
        r.lane_id = c.lane;
        if (c.branch) r.task_branch = std::pair{std::string("card-9"), std::string("task/card-9")};
        auto opened = b.run(prepare_task_session(*b.host, r));
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().text;
        EXPECT_EQ((*opened)["cwd_kind"], c.kind) << c.name;
        EXPECT_EQ(opened->contains("worktree"), c.worktree) << c.name;
        EXPECT_FALSE(opened->contains("worktree_error")) << c.name;
        auto const news = test::sent_params(b.adapters, "claude-agent-acp", "session/new");
        // The headers are read by position: scope is the second and the session key the third, so
        // a change in their order breaks these checks.
        auto const& headers = news.back()["mcpServers"][0]["headers"];
        EXPECT_EQ(news.back()["mcpServers"][0]["url"], b.api.base_url() + "/mcp") << c.name;
        EXPECT_EQ(headers[1]["value"], c.scope) << c.name;
        EXPECT_EQ(headers[2]["value"], "chat-1") << c.name;
    }
    // The tools address lost the doubled "/"; the token was found under the address as written.
    EXPECT_EQ(b.log("POST", "/mcp").back().header("Authorization"), "Bearer tok-1");

    // A branch that cannot be checked out: the session opens in the folder, with the reason.
    auto r = request_for(b);
    b.services->tokens[b.api.base_url() + "// agent-1"] = "tok-1";
    // git allows no double dot in a branch name, so no worktree can be made. The reason is put
    // into worktree_error and the result still counts as opened.
    r.task_branch = std::pair{std::string("card-9"), std::string("..bad")};
    auto opened = b.run(prepare_task_session(*b.host, r));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ((*opened)["cwd_kind"], "folder");
    EXPECT_EQ((*opened)["worktree_error"], "not a usable branch name: ..bad");
}

// Three calls on one repository, and the second builds on the first: task/one is by then checked
// out in the task's own worktree. Each fallback leaves a log line with the reason, and the call
// itself succeeds.
TEST(LaneWorktree, FallsBackToTheTasksOwn) {
    test::GitRepo repo{"shop"};
    auto const lanes = repo.root() / "shop.worktrees";
    // The lane's folder is taken by something that is not its worktree: the task gets its own.
    fs::create_directories(lanes / "lane-taken");
    // The file matters: git worktree add accepts an existing empty folder and refuses one with
    // something in it.
    test::write_file(lanes / "lane-taken" / "x", "x");
    test::log_text();
    auto own = lane_worktree_for_task(repo.main(), "card-1", "task/one", "lane-taken");
    ASSERT_TRUE(own) << own.error().text;
    EXPECT_NE(own->path.filename(), "lane-taken");
    EXPECT_EQ(own->branch, "task/one");
    EXPECT_NE(test::log_text().find("the warm lane's worktree would not open ("), std::string::npos);

    // The branch is already checked out in the task's own worktree: the just-made lane worktree goes again.
    auto lane = lane_worktree_for_task(repo.main(), "card-1", "task/one", "lane-new");
    ASSERT_TRUE(lane) << lane.error().text;
    // git does not normally check out one branch in two worktrees, so the lane cannot have
    // task/one and the worktree from the first call is handed back.
    EXPECT_EQ(lane->path, own->path);
    EXPECT_NE(test::log_text().find("the warm lane's worktree could not take the task ("), std::string::npos);
    EXPECT_FALSE(fs::exists(lanes / "lane-new"));

    // Without a lane: straight to the task's own, nothing logged.
    auto plain = lane_worktree_for_task(repo.main(), "card-2", "task/two", "");
    ASSERT_TRUE(plain) << plain.error().text;
    // The log was emptied by the read above, so an empty text speaks for this call alone.
    EXPECT_EQ(test::log_text(), "");
}

}  // namespace PALVENOR_TEST_UNIT
