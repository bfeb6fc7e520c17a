// ctest-label: tasks
// Task-run setup on real git, the SDK test agent and the fake workspace: a kickoff's first session
// in its lane's worktree, the lane's next task in the same session, a card that waits for the lane,
// and the setup's failures and choices.
#include <gtest/gtest.h>

#include <thread>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/lane/table.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/setup/lanes/settle.h"
#include "helper/agent-host/src/setup/task/prompt.h"
#include "helper/agent-host/src/setup/task/run.h"
#include "helper/agent-host/src/setup/task/session.h"
#include "tests/agent/session/session_bench.h"
#include "tests/agent/setup/task_bench.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

Replay two_turns() {
    Replay r;
    r.turns = {Value{{"role", "user"}, {"content", "fix the login"}}, Value{{"role", "assistant"}, {"content", "done"}}};
    return r;
}

// The snapshot is taken by value, so a test can hand the same one to several set-ups. Without a
// replay the preamble gets no replayed tail.
std::expected<OpenedSession, SetupFailure> set_up(test::TaskBench& b, SessionSnapshot s, Replay replay = {}) {
    return b.run(setup_task_run(*b.host, std::move(s), std::move(replay)));
}

// One bench runs through the whole life of a lane, and each step needs the state the one before it
// left: card-1 opens the session, settling frees the lane, card-2 takes it and card-3 finds it
// busy. The request counts are totals since the start, so an unchanged count means no new request.
TEST(TaskRun, AKickoffOpensInItsLaneWorktreeAndTheNextTaskReusesTheSession) {
    test::TaskBench b;
    // Set before the first set-up, because the check that task/card-1 is gone after the second one
    // expects finished branches not to be kept.
    b.api.put("settings", Value{{"git_keep_task_branches", false}});
    b.task_answer("card-1", "Preamble one.");
    auto const first_snapshot = b.kickoff("card-1");
    // The key is made from the lane's name, the brand and the repository's folder. Its lane_id
    // names the worktree folder, so the test can work out the place before the set-up has made it.
    auto const key = lane_key("lane-a||", "claude", b.repo.main().string());
    auto const lane_folder = b.repo.root() / "shop.worktrees" / lane_id(key);

    auto first = set_up(b, first_snapshot, two_turns());
    ASSERT_TRUE(first) << first.error().code << ": " << first.error().message;

    // No token yet: one mint, no check; the agent joins the board once.
    EXPECT_TRUE(b.log("GET", "/v1/users/me").empty());
    ASSERT_EQ(b.log("POST", "/api/user/tokens").size(), 1u);
    EXPECT_EQ(Value::parse(b.log("POST", "/api/user/tokens")[0].body).dump(),
              R"({"name":"Palvenor Helper","scope":"write","kind":"desktop","machine":"test-pc","user_id":"agent-1"})");
    // Saved tokens are keyed by workspace address, a space and the agent id. at() throws when
    // nothing was saved, which fails the test here rather than at the header check below.
    auto const token = b.services->tokens.at(b.api.base_url() + " agent-1");
    ASSERT_EQ(b.log("POST", "/v1/boards/board-1/agents").size(), 1u);
    EXPECT_EQ(b.log("POST", "/v1/boards/board-1/agents")[0].body, R"({"agent_user_id":"agent-1"})");
    auto const mcp = b.log("POST", "/mcp");
    ASSERT_EQ(mcp.size(), 1u);
    EXPECT_EQ(mcp[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(mcp[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(mcp[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                           R"("capabilities":{},"clientInfo":{"name":"palvenor-agent-host","version":"0.1.0"}}})");
    auto const preamble = Value::parse(b.log("POST", "/v1/ai/assistant/preamble").at(0).body);
    EXPECT_EQ(preamble["card_id"], "card-1");
    // The request names the card alone: board_id goes out empty although the agent has just joined
    // board-1.
    EXPECT_EQ(preamble["board_id"], "");
    EXPECT_EQ(preamble["purpose"], "task");
    EXPECT_EQ(preamble["runtime"].dump(), R"({"brand":"claude","model":"fable","effort":"","computer":"test-pc"})");
    // Compared as raw text, so key order is pinned as well. The model is the one chosen for the
    // runtime above.
    EXPECT_EQ(b.log("POST", "/v1/ai/assistant/replay").at(0).body,
              R"({"rows":[{"role":"user","content":"fix the login"},{"role":"assistant","content":"done"}],)"
              R"("model":"fable","dropped":0})");

    // The session works in the lane's worktree, on the preamble's branch.
    auto const& opened = *first;
    EXPECT_EQ(opened.cwd_kind, "worktree");
    EXPECT_EQ(fs::path(opened.cwd), lane_folder);
    EXPECT_EQ(b.repo.git(lane_folder, {"branch", "--show-current"}), "task/card-1");
    auto const news = test::sent_params(b.adapters, "claude-agent-acp", "session/new");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["cwd"], lane_folder.string());
    // "ask" is the mode it is in already: no set_mode.
    EXPECT_TRUE(test::sent_params(b.adapters, "claude-agent-acp", "session/set_mode").empty());
    // The parts stand in a fixed order: the card's preamble, the worktree note straight after it,
    // then a blank line and the replay's text.
    EXPECT_EQ(opened.preamble, "Preamble one." + task_worktree_note(opened.worktree, "") + "\n\nReplayed turns.");
    EXPECT_EQ(opened.task_key, "card-1");
    auto const lane = lane_for_task(b.host->lanes, "card-1");
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->session_id, opened.session_id);
    EXPECT_EQ(lane->branch, "task/card-1");
    EXPECT_TRUE(test::session_entry(b.adapters.state, opened.session_id).held);

    // The task ends well: the lane counts it and keeps the session.
    auto s1 = first_snapshot;
    s1.session_id = opened.session_id;
    EXPECT_FALSE(b.run(settle_task_lane(*b.host, s1, true)));
    EXPECT_FALSE(lane_for_task(b.host->lanes, "card-1"));
    EXPECT_EQ(b.host->lanes.lanes.at(key).tasks_done, 1u);

    // The next task of the lane: the same session, told as "lane_next", on its own branch; the landed
    // branch before it is gone. No second mint or board request.
    b.task_answer("card-2", "Preamble two.");
    auto second = set_up(b, b.kickoff("card-2"));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->session_id, opened.session_id);
    EXPECT_EQ(second->cwd_kind, "worktree");
    EXPECT_EQ(b.repo.git(lane_folder, {"branch", "--show-current"}), "task/card-2");
    // rev-parse --verify --quiet exits non-zero for a ref that does not exist, so the exit code
    // alone shows that the branch is gone.
    EXPECT_NE(test::git_run(b.repo.main(), {"rev-parse", "--verify", "--quiet", "refs/heads/task/card-1"}).code, 0);
    EXPECT_EQ(Value::parse(b.log("POST", "/v1/ai/assistant/preamble").back().body)["purpose"], "lane_next");
    EXPECT_EQ(b.log("POST", "/api/user/tokens").size(), 1u);
    // The first set-up found no saved token and checked nothing; this one finds the token the
    // first saved and checks it once, taking the count from 0 to 1.
    EXPECT_EQ(b.log("GET", "/v1/users/me").size(), 1u);
    EXPECT_EQ(b.log("POST", "/v1/boards/board-1/agents").size(), 1u);
    EXPECT_EQ(test::sent_params(b.adapters, "claude-agent-acp", "session/new").size(), 1u);
    EXPECT_EQ(second->preamble, "Preamble two." + task_worktree_note(second->worktree, ""));

    // A third card waits while the lane works on the second, then gives up.
    b.task_answer("card-3");
    auto const started = std::chrono::steady_clock::now();
    auto busy = set_up(b, b.kickoff("card-3"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), (SetupFailure{"lane_busy", "the warm session is working on the task before this one"}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, b.host->limits.lane_wait);

    // Freed while it waits, the lane takes the card.
    auto s2 = b.kickoff("card-2");
    s2.session_id = opened.session_id;
    auto waiting = [](test::TaskBench& bench, SessionSnapshot done, SessionSnapshot next) -> Task<std::expected<OpenedSession, SetupFailure>> {
        auto ex = co_await asio::this_coro::executor;
        // The lambda is gone at the end of this statement while its coroutine still sleeps. It
        // therefore takes what it needs as parameters, which live in the coroutine's own frame;
        // captures would dangle after the sleep.
        asio::co_spawn(ex, [](test::TaskBench& be, SessionSnapshot d) -> Task<void> {
            // The pause lets the set-up below start waiting on the busy lane. It has to stay
            // shorter than limits.lane_wait, or card-3 would give up again before the lane is
            // freed.
            co_await sleep_for(300ms);
            co_await settle_task_lane(*be.host, std::move(d), true);
        }(bench, std::move(done)), asio::detached);
        co_return co_await setup_task_run(*bench.host, std::move(next), Replay{});
    };
    auto third = b.run(waiting(b, s2, b.kickoff("card-3")));
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third->session_id, opened.session_id);
}

}  // namespace PALVENOR_TEST_UNIT

namespace PALVENOR_TEST_UNIT {

TEST(TaskRun, FailuresBeforeTheSessionAndTheBrandChoice) {
    struct Case {
        char const* name;
        char const* agents;  // the user's agents
        std::string agent_id;
        std::string brand;
        bool claude_linked;
        SetupFailure failure;
    };
    Case const cases[] = {
        {"no identity", R"([{"id":"agent-1"}])", "", "", true, {"no_identity", "no agent identity"}},
        {"not one of yours", R"([{"id":"agent-2"}])", "agent-1", "", true, {"setup", "this agent is not one of yours"}},
        {"no brands, claude unlinked", R"([{"id":"agent-1"}])", "agent-1", "", false,
         {"unlinked", "claude is not linked on this computer"}},
        {"an unknown brand reads claude's switch", R"([{"id":"agent-1"}])", "agent-1", "zed", false,
         {"unlinked", "zed is not linked on this computer"}},
        {"bad agent id for the token", R"([{"id":"agent.1"}])", "agent.1", "", true, {"setup", "invalid agent id"}},
    };
    for (auto const& c : cases) {
        test::TaskBench b;
        b.api.set_user_agents("user-1", Value::parse(c.agents));
        b.services->settings.linked.claude = c.claude_linked;
        auto s = b.kickoff("card-1");
        s.agent_id = c.agent_id;
        s.brand = c.brand;
        auto const before = b.api.log().size();
        auto failed = set_up(b, s);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.failure) << c.name;
        // An empty agent id fails before any request goes out. The other cases may first ask the
        // workspace for the user's agents, so the count is not checked for them.
        if (c.agent_id.empty()) EXPECT_EQ(b.api.log().size(), before) << c.name;
        // Holds for every case, the last one included: agent.1 is one of the user's agents and
        // claude is linked, yet its id is refused before a mint is sent.
        EXPECT_TRUE(b.log("POST", "/api/user/tokens").empty()) << c.name;
    }
}

// Three set-ups on one bench: the first meets the scripted 403, the second asks again and
// succeeds, the third asks nothing. That makes two requests in all, so success is remembered and
// failure is not.
TEST(TaskRun, BoardRequestOnceAndAgainAfterAFailure) {
    test::TaskBench b;
    b.api.script("POST", "/v1/boards/board-1/agents", {.status = 403, .body = R"({"message":"not a member"})"});
    auto s = b.kickoff("");
    s.lane_key.clear();
    auto failed = set_up(b, s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (SetupFailure{"setup", "not a member"}));
    auto opened = set_up(b, s);
    ASSERT_TRUE(opened) << opened.error().message;
    auto again = set_up(b, s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(b.log("POST", "/v1/boards/board-1/agents").size(), 2u);
    // A chat without a card makes no lane.
    EXPECT_EQ(test::log_text().find("the task runs on the warm lane"), std::string::npos);
}

// The code tells where the failure arose: a tools endpoint answering 503 gives tools_unreachable,
// agent error -32000 gives signed_out with the brand put before the text, and the agent's -32603,
// which it sends when no code is cued, gives setup with the text as it is.
TEST(TaskRun, AFailedSessionIsToldByItsKind) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> cues;
        bool tools_answer;
        SetupFailure failure;
    };
    Case const cases[] = {
        {"the tools endpoint does not answer", {{"ACP_TEST_NEW", test::kAgentNew}}, false,
         {"tools_unreachable", "palvenor tools unreachable: the workspace answered 503"}},
        {"the agent's tool is signed out", {{"ACP_TEST_FAIL", "session/new"}, {"ACP_TEST_FAIL_CODE", "-32000"}}, true,
         {"signed_out", "claude: agent error -32000: session/new failed on cue"}},
        {"any other failure of the agent", {{"ACP_TEST_FAIL", "session/new"}}, true,
         {"setup", "agent error -32603: session/new failed on cue"}},
    };
    for (auto const& c : cases) {
        test::TaskBench b(c.cues);
        // Two 503s, because the probe makes a second attempt after a failed one. With a single
        // scripted answer the retry would get the usual reply and the endpoint would count as
        // reachable.
        if (!c.tools_answer) b.api.script("POST", "/mcp", {.status = 503}, 2);
        auto s = b.kickoff("");
        s.lane_key.clear();
        auto failed = set_up(b, s);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.failure) << c.name;
    }
}

// The opener's Error reads as before, "{code}: {message}", and hands the failure back by its kind alone.
TEST(TaskRun, TheOpenersErrorCarriesTheFailuresCode) {
    struct Case {
        SetupFailure failure;
        char const* text;
    };
    Case const cases[] = {
        {{"signed_out", "claude: agent error -32000: session/new failed"},
         "signed_out: claude: agent error -32000: session/new failed"},
        {{"tools_unreachable", "palvenor tools unreachable: the workspace answered 503"},
         "tools_unreachable: palvenor tools unreachable: the workspace answered 503"},
        {{"lane_busy", "the warm session is working on the task before this one"},
         "lane_busy: the warm session is working on the task before this one"},
        {{"unlinked", "codex is not linked on this computer"}, "unlinked: codex is not linked on this computer"},
        {{"no_identity", "no agent identity"}, "no_identity: no agent identity"},
        {{"setup", ""}, "setup: "},
        {{"", "agent did not open a session"}, "agent did not open a session"},
    };
    for (auto const& c : cases) {
        // The text is the code, a colon, a space and the message, even when the message is empty,
        // so setup alone still ends in a colon and a space. An empty code adds no prefix, and the
        // message stands alone.
        auto const error = setup_failure_error(c.failure);
        EXPECT_EQ(error.text, c.text);
        // The round trip has to return the pair unchanged. Some messages contain colons
        // themselves, as in "claude: agent error -32000: session/new failed", so a cut at the
        // wrong colon would show here.
        EXPECT_EQ(setup_failure_of(error), c.failure) << c.text;
    }
    // An Error of no code's kind is its whole text, whatever its words.
    EXPECT_EQ(setup_failure_of(Error{"lane_busy: the lane is busy"}), (SetupFailure{"", "lane_busy: the lane is busy"}));
    // This error does have a kind, but one of the session step's rather than a set-up code. The
    // word signed_out at the start of its text counts for nothing, and it comes back whole with an
    // empty code.
    EXPECT_EQ(setup_failure_of(fail(TaskSessionFailure::SignedOut, "signed_out: x").error()),
              (SetupFailure{"", "signed_out: x"}));
}

// The mode sent is the level or the desired mode, cut down to the owner's ceiling. With an empty
// ceiling, autonomous and bypassPermissions both end as acceptEdits; the ceiling autonomous lets
// bypassPermissions through. A desired mode goes before the level: ask with acceptEdits desired
// gives acceptEdits.
TEST(TaskRun, TheOwnersCeilingHoldsTheLevelAndTheDesiredMode) {
    struct Case {
        char const* level;
        char const* desired;
        char const* ceiling;
        char const* mode;  // set_mode's mode; "" for none
    };
    Case const cases[] = {
        {"autonomous", "", "", "acceptEdits"},
        {"ask", "bypassPermissions", "", "acceptEdits"},
        {"ask", "acceptEdits", "accept_edits", "acceptEdits"},
        {"autonomous", "", "autonomous", "bypassPermissions"},
        {"ask", "nosuchmode", "", ""},
    };
    test::TaskBench b;
    for (auto const& c : cases) {
        b.services->settings.permission_ceiling = c.ceiling;
        auto s = b.kickoff("");
        s.lane_key.clear();
        s.permission_level = c.level;
        s.desired_mode = c.desired;
        auto const before = test::sent_params(b.adapters, "claude-agent-acp", "session/set_mode").size();
        auto opened = set_up(b, s);
        ASSERT_TRUE(opened) << opened.error().message;
        auto const modes = test::sent_params(b.adapters, "claude-agent-acp", "session/set_mode");
        if (std::string(c.mode).empty()) {
            EXPECT_EQ(modes.size(), before) << c.level << " " << c.desired;
            EXPECT_EQ(opened->current_mode, "");
        } else {
            ASSERT_EQ(modes.size(), before + 1) << c.level << " " << c.desired;
            EXPECT_EQ(modes.back()["modeId"], c.mode);
            EXPECT_EQ(opened->current_mode, c.mode);
        }
    }

    // A warm lane's next task is held the same way, and a kickoff's level counts there as for the first.
    struct LaneCase {
        char const* level;
        char const* kickoff_level;
        char const* ceiling;
        char const* mode;  // the mode of both tasks
    };
    // In the second case the kickoff asks for autonomous and the empty ceiling brings it down to
    // acceptEdits. In the third the ceiling would allow autonomous, but the kickoff asks for
    // accept_edits and no more, so the result is acceptEdits again.
    LaneCase const lane_cases[] = {
        {"autonomous", "", "", "acceptEdits"},
        {"ask", "autonomous", "", "acceptEdits"},
        {"ask", "accept_edits", "autonomous", "acceptEdits"},
        {"autonomous", "", "autonomous", "bypassPermissions"},
    };
    int lane_number = 0;
    for (auto const& c : lane_cases) {
        SCOPED_TRACE(std::string(c.level) + " " + c.kickoff_level + " " + c.ceiling);
        b.services->settings.permission_ceiling = c.ceiling;
        // A fresh number gives each case its own lane and cards, so the first has lane-1 with
        // card-1a and card-1b. On a shared lane a case would start in the session of the one
        // before.
        auto const number = std::to_string(++lane_number);
        auto const lane = "lane-" + number + "||";
        auto task = [&](std::string const& card) {
            auto s = b.kickoff(card);
            s.lane_key = lane;
            s.permission_level = c.level;
            s.kickoff_level = c.kickoff_level;
            return s;
        };
        auto const first_card = "card-" + number + "a";
        b.task_answer(first_card);
        auto first = set_up(b, task(first_card));
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->current_mode, c.mode);
        auto done = task(first_card);
        done.session_id = first->session_id;
        // Without this the lane would still be working on the first card, and the next set-up
        // would end in lane_busy.
        b.run(settle_task_lane(*b.host, done, true));

        auto const next_card = "card-" + number + "b";
        b.task_answer(next_card);
        auto const before = test::sent_params(b.adapters, "claude-agent-acp", "session/set_mode").size();
        auto next = set_up(b, task(next_card));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->session_id, first->session_id);  // the lane's session
        auto const modes = test::sent_params(b.adapters, "claude-agent-acp", "session/set_mode");
        // Exactly one more set_mode, although the first task had already put this session in the
        // same mode: the next task has its mode set for itself.
        ASSERT_EQ(modes.size(), before + 1);
        EXPECT_EQ(modes.back()["modeId"], c.mode);
        EXPECT_EQ(next->current_mode, c.mode);
    }

    // The brand and model: an enabled brand that is not linked gives way to the first linked one, and the
    // model and effort asked for it go; a model the brand does not know gives way to its first one.
    b.services->settings.permission_ceiling = "";
    b.api.set_user_agents("user-1", Value::parse(R"([{"id":"agent-1","agent_acp_brands":["codex","claude"]}])"));
    struct Choice {
        char const* brand;
        char const* model;
        char const* effort;
        char const* runtime;
    };
    // Asking for codex, gpt-5 and high ends as claude, fable and no effort, since model and effort
    // were meant for codex. Asking for claude, nosuch and low replaces the model alone and keeps
    // low.
    Choice const choices[] = {
        {"codex", "gpt-5", "high", R"({"brand":"claude","model":"fable","effort":"","computer":"test-pc"})"},
        {"claude", "nosuch", "low", R"({"brand":"claude","model":"fable","effort":"low","computer":"test-pc"})"},
        {"claude", "opus", "", R"({"brand":"claude","model":"opus","effort":"","computer":"test-pc"})"},
    };
    for (auto const& c : choices) {
        auto s = b.kickoff("");
        s.lane_key.clear();
        s.brand = c.brand;
        s.model = c.model;
        s.effort = c.effort;
        auto opened = set_up(b, s);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->brand, "claude");
        EXPECT_EQ(Value::parse(b.log("POST", "/v1/ai/assistant/preamble").back().body)["runtime"].dump(), c.runtime)
            << c.brand << " " << c.model;
    }
}

}  // namespace PALVENOR_TEST_UNIT

namespace PALVENOR_TEST_UNIT {

// Through the session's reopening: the preamble goes out while the adapter's initialize is held, and
// the session takes the opened session whole.
TEST(TaskRun, AReopenAsksForThePreambleWhileTheAdapterStarts) {
    // Declared before the bench, so the folder with the gate file outlives the adapter that waits
    // for it.
    test::TempDir gates;
    auto const gate = gates.path() / "initialize";
    // The adapter holds back initialize until the gate file exists, so a preamble request that
    // waited for the adapter to be ready would never come and the gate would stay shut.
    test::TaskBench b({{"ACP_TEST_NEW", test::kAgentNew}, {"ACP_TEST_GATE", "initialize:" + gate.string()}});
    b.task_answer("card-1", "Told.");
    auto session = std::make_shared<AgentSession>();
    session->state = b.kickoff("card-1");
    session->agent = b.adapters.state;
    session->opener = std::make_shared<TaskRunOpener>(b.host);
    // A thread of its own, since b.run blocks this one until the reopening is done and the gate
    // has to be opened meanwhile. The wait ends after 60 seconds at the latest, and then no file
    // is written.
    std::thread release([&] {
        if (b.api.wait_until([](fakes::RecordsApi const& api) {
                return !api.log_of("POST", "/v1/ai/assistant/preamble").empty();
            }, 60'000ms))
            test::write_file(gate, "");
    });
    auto reopened = b.run(reopen_session(session, {}));
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that can still be joined ends the whole process.
    release.join();
    ASSERT_TRUE(reopened) << reopened.error().text;
    EXPECT_TRUE(*reopened);
    auto const s = session_snapshot(*session);
    EXPECT_EQ(s.cwd_kind, "worktree");
    EXPECT_EQ(s.branch, "task/card-1");
    EXPECT_EQ(s.current_mode, "default");
    EXPECT_TRUE(s.pending_preamble.starts_with("Told.\n\nTASK WORKTREE (")) << s.pending_preamble;
    EXPECT_TRUE(b.log("POST", "/v1/ai/assistant/replay").empty());  // a chat with no turns replays nothing
}

}  // namespace PALVENOR_TEST_UNIT
