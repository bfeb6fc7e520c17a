// ctest-label: tasks
// Warm lanes on real git and the SDK test agent: how a task's end settles its lane, when the next
// task gives the lane up, folder lanes, teardown closing the sessions of a landed worktree, and a
// whole agent host tearing a worktree down at the end of the turn that landed it.
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/prompt.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/lane/land_script.h"
#include "helper/agent-host/src/setup/lanes/settle.h"
#include "helper/agent-host/src/setup/lanes/teardown.h"
#include "helper/agent-host/src/setup/lanes/warm.h"
#include "helper/agent-host/src/setup/task/run.h"
#include "helper/agent-host/src/setup/task/session.h"
#include "test_support/paired_home.h"
#include "tests/agent/host/computer.h"
#include "tests/agent/session/session_bench.h"
#include "tests/agent/setup/task_bench.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// A warm lane for `card` as a first session leaves it: its session open and held, in the lane's
// worktree on the card's branch (or, in_folder, in the main checkout).
Lane make_lane(test::TaskBench& b, std::string const& card, bool in_folder, std::uint32_t done = 0) {
    // The first part, "lane-card-1||" for card-1, is the text the LaneNext tests put in a later
    // snapshot's lane_key. Both spellings must stay the same, or the next task would not find this
    // lane.
    auto const key = lane_key("lane-" + card + "||", "claude", b.repo.main().string());
    fs::path folder = b.repo.main();
    std::string branch;
    if (!in_folder) {
        // The worktree is named after the lane's key, not the card, while the branch is the
        // card's: card-1 gets task/card-1.
        auto placed = lane_worktree_for_task(b.repo.main(), card, "task/" + card, lane_id(key));
        EXPECT_TRUE(placed) << placed.error().text;
        folder = placed->path;
        branch = placed->branch;
    }
    // The session is opened in the lane's own folder, so teardown and retirement see it as a
    // session inside that worktree.
    auto opened = b.run(new_session(*b.adapters.state, test::session_options(AgentSpec{"claude", "fable", ""}, folder)));
    EXPECT_TRUE(opened) << opened.error().text;
    Lane lane;
    lane.key = key;
    lane.session_id = (*opened)["session_id"].get<std::string>();
    lane.brand = "claude";
    lane.folder = folder;
    lane.branch = branch;
    lane.mode = "default";
    // A set task_id means the lane is busy with that card. Tests that hand the lane to a next task
    // reset it and insert the lane again.
    lane.task_id = card;
    lane.last_used = Clock::now();
    lane.tasks_done = done;
    lane.no_worktree = in_folder;
    // The lane keeps its session by this mark in the session table. Settling is later checked by
    // it: a released lane leaves the session open with the mark gone.
    b.run_void(set_session_held(*b.adapters.state, lane.session_id, true));
    lane_insert(b.host->lanes, lane);
    return lane;
}

// The chat's snapshot as the turn's end hands it over: the card's kickoff, now carrying the lane's
// session id. A matching id tells the settlement that the task still runs in the lane's session.
SessionSnapshot ended(test::TaskBench const& b, Lane const& lane, std::string const& card) {
    auto s = b.kickoff(card);
    s.session_id = lane.session_id;
    return s;
}

// Asks whether the session is in the agent's table at all, which is separate from its held mark: a
// released session gives true here and false for held.
bool held_in_table(test::TaskBench& b, std::string const& id) { return b.run(b.adapters.state->holds_session(id)); }

TEST(LaneEnd, ReleasesCountsRetiresOrLeavesAlone) {
    // Nothing leaves the lane with its task. Released takes the lane out of the table but keeps
    // the session open and unmarked. Counted frees the lane for another task. Retired removes
    // lane, session and worktree. LostSession removes lane and session, yet the settlement returns
    // false.
    enum class Fate { Nothing, Released, Counted, Retired, LostSession };
    // The defaults describe a good end: the turn ended, no run record, a clean worktree, no
    // earlier tasks. A row names just what differs from that.
    struct Case {
        char const* name;
        bool turn_ended = true;
        std::optional<std::string> run_status;  // none: no run record
        bool dirty = false;
        std::uint32_t done = 0;
        bool other_session = false;
        bool no_lane = false;
        Fate fate;
    };
    // A run that is done and a run that has no record yet both count as a finished task. The last
    // row starts at 7, so counting this task makes 8 and the lane retires instead of being freed.
    std::vector<Case> const cases = {
        {.name = "no lane", .no_lane = true, .fate = Fate::Nothing},
        {.name = "the turn lost the lane's session", .other_session = true, .fate = Fate::LostSession},
        {.name = "not end_turn", .turn_ended = false, .fate = Fate::Released},
        {.name = "failed", .run_status = "failed", .fate = Fate::Released},
        {.name = "blocked", .run_status = "blocked", .fate = Fate::Released},
        {.name = "cancelled", .run_status = "cancelled", .fate = Fate::Released},
        {.name = "needs_input", .run_status = "needs_input", .fate = Fate::Released},
        {.name = "dirty", .dirty = true, .fate = Fate::Released},
        {.name = "done", .run_status = "done", .fate = Fate::Counted},
        {.name = "no run yet", .fate = Fate::Counted},
        {.name = "the 8th task", .run_status = "done", .done = 7, .fate = Fate::Retired},
    };
    test::TaskBench b;
    b.api.put("settings", Value{{"git_keep_task_branches", false}});
    int n = 0;
    for (auto const& c : cases) {
        // The bench is shared by all rows, so each row needs a card of its own, and with it its
        // own lane key, branch, worktree and session.
        auto const card = "card-" + std::to_string(++n);
        auto const lane = make_lane(b, card, false, c.done);
        if (c.run_status) b.api.put("agent_runs", Value{{"card", card}, {"agent", "agent-1"}, {"status", *c.run_status}});
        if (c.dirty) b.repo.write(lane.folder, "README", "changed\n");
        // For "no lane" the snapshot still carries the lane's session id but names card-none. The
        // lane must stay untouched, which shows that it is looked up by its task and not by its
        // session.
        auto s = ended(b, lane, c.no_lane ? "card-none" : card);
        // Here the card matches and the session does not, as when the turn had to go on in a new
        // session.
        if (c.other_session) s.session_id = "another";
        // The result is dropped on purpose: it takes away the lines logged while the lane was
        // made, so the next call gives those of the settlement.
        test::log_text();
        // The returned flag is true only for the lane that retires on its count.
        bool const forget = b.run(settle_task_lane(*b.host, s, c.turn_ended));
        auto const logs = test::log_text();
        auto const left = b.host->lanes.lanes.find(lane.key);
        bool const in_table = left != b.host->lanes.lanes.end();
        EXPECT_EQ(forget, c.fate == Fate::Retired) << c.name;
        switch (c.fate) {
            case Fate::Nothing:
                EXPECT_TRUE(in_table && left->second.task_id == card) << c.name;
                break;
            case Fate::LostSession:
                EXPECT_FALSE(in_table) << c.name;
                EXPECT_FALSE(held_in_table(b, lane.session_id)) << c.name;
                EXPECT_NE(logs.find("a warm lane's task lost its session in the turn; the lane retires"), std::string::npos);
                break;
            case Fate::Released:
                EXPECT_FALSE(in_table) << c.name;
                // Releasing does not close the session: the chat can go on in it, now without a
                // lane.
                EXPECT_TRUE(held_in_table(b, lane.session_id)) << c.name;
                EXPECT_FALSE(test::session_entry(b.adapters.state, lane.session_id).held) << c.name;
                break;
            case Fate::Counted:
                ASSERT_TRUE(in_table) << c.name;
                EXPECT_EQ(left->second.task_id, std::nullopt) << c.name;
                // Every Counted row starts with no earlier tasks, so one more gives exactly 1.
                EXPECT_EQ(left->second.tasks_done, 1u) << c.name;
                EXPECT_TRUE(held_in_table(b, lane.session_id)) << c.name;
                break;
            case Fate::Retired:
                EXPECT_FALSE(in_table) << c.name;
                EXPECT_FALSE(held_in_table(b, lane.session_id)) << c.name;
                // The number in the log includes the task that has just ended: 7 before it plus
                // this one.
                EXPECT_NE(logs.find("agent host: a warm lane retires after 8 task(s)"), std::string::npos) << logs;
                EXPECT_FALSE(fs::exists(lane.folder)) << c.name;
                break;
        }
        // A released lane's worktree stays on disk, so the change is undone before the next row
        // uses the same repository.
        if (c.dirty) b.repo.git(lane.folder, {"checkout", "--", "README"});
    }
}

TEST(LaneNext, GivesTheLaneUpAndTheTaskOpensItsOwn) {
    // Each trouble comes up at another step of reusing a lane: its session, telling that session
    // about the new task, and the state of its worktree. All of them must end the same way, with a
    // working session for card-2.
    enum class Trouble { NotHeld, FailedPreamble, Dirty };
    struct Case {
        char const* name;
        Trouble trouble;
    };
    Case const cases[] = {
        {"the session is no longer held", Trouble::NotHeld},
        {"the preamble request fails", Trouble::FailedPreamble},
        {"the worktree holds changes", Trouble::Dirty},
    };
    for (auto const& c : cases) {
        // A fresh bench for each row, because every row uses card-1 and card-2 and leaves its
        // lane's branch and worktree behind.
        test::TaskBench b;
        auto lane = make_lane(b, "card-1", false);
        // Work of the lane that has not landed: retiring keeps the worktree.
        b.repo.commit_file(lane.folder, "work.txt", "work\n", "work");
        // The table must hold the lane as free, so the changed copy is inserted again under the
        // same key.
        lane.task_id.reset();
        lane_insert(b.host->lanes, lane);
        // The session leaves the agent's table while the lane still names it.
        if (c.trouble == Trouble::NotHeld) b.run_void(drop_agent_session(*b.adapters.state, lane.session_id));
        if (c.trouble == Trouble::FailedPreamble)
            b.api.script("POST", "/v1/ai/assistant/preamble", {.status = 500, .body = R"({"message":"down"})"});
        // An uncommitted change to a tracked file, unlike the commit above, which leaves the
        // worktree clean.
        if (c.trouble == Trouble::Dirty) b.repo.write(lane.folder, "README", "changed\n");
        b.task_answer("card-2");
        auto s = b.kickoff("card-2");
        // This matches the first argument make_lane gave to lane_key for card-1, so the setup
        // finds the lane and tries it before it opens anything new.
        s.lane_key = "lane-card-1||";
        test::log_text();
        auto opened = b.run(setup_task_run(*b.host, s, Replay{}));
        auto const logs = test::log_text();
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
        EXPECT_NE(opened->session_id, lane.session_id) << c.name;
        EXPECT_NE(logs.find("it retires and the task opens its own session"), std::string::npos) << c.name << logs;
        // The lane was made with a count of 0, and a task that could not start in it adds nothing.
        EXPECT_NE(logs.find("a warm lane retires after 0 task(s)"), std::string::npos) << c.name;
        if (c.trouble == Trouble::FailedPreamble)
            EXPECT_NE(logs.find("a warm lane's next task could not be told: down (500)"), std::string::npos) << logs;
        // Retiring also drops the lane's session, though the worktree stays. In the first row it
        // was gone already.
        EXPECT_FALSE(held_in_table(b, lane.session_id)) << c.name;
        // The lane's unlanded work stays: its branch, and its worktree folder.
        EXPECT_EQ(test::git_run(b.repo.main(), {"rev-parse", "--verify", "--quiet", "refs/heads/task/card-1"}).code, 0)
            << c.name;
        EXPECT_TRUE(fs::exists(lane.folder)) << c.name;
    }
}

// The lane works in the main checkout, so taking it over may not switch branches there, and
// retiring it may not delete the folder.
TEST(LaneNext, AFolderLaneTakesTheTaskWithoutCheckoutNoteOrCleanUp) {
    test::TaskBench b;
    auto lane = make_lane(b, "card-1", true);
    lane.task_id.reset();
    lane_insert(b.host->lanes, lane);
    b.task_answer("card-2", "Two.");
    auto s = b.kickoff("card-2");
    s.lane_key = "lane-card-1||";
    // The task must ask for the folder too, matching the lane's own no_worktree.
    s.no_worktree = true;
    auto opened = b.run(setup_task_run(*b.host, s, Replay{}));
    ASSERT_TRUE(opened) << opened.error().message;
    // The same id means that the warm session was reused and none was opened.
    EXPECT_EQ(opened->session_id, lane.session_id);
    EXPECT_EQ(opened->cwd_kind, "folder");
    EXPECT_TRUE(opened->worktree.is_null());
    // The preamble is exactly the answer given for card-2, with no worktree note added to it.
    EXPECT_EQ(opened->preamble, "Two.");
    EXPECT_EQ(b.repo.git({"branch", "--show-current"}), "main");
    // The lane is taken out of the table first and then moved into the retirement, so no task can
    // pick it up while it is being closed.
    auto taken = lane_remove(b.host->lanes, lane.key);
    ASSERT_TRUE(taken);
    b.run_void(retire_warm_lane(*b.host, std::move(*taken)));
    EXPECT_TRUE(fs::exists(b.repo.main() / ".git"));
    // Neither the setup nor the retirement read the settings: with no branch of its own, the lane
    // leaves no question of keeping one.
    EXPECT_TRUE(b.log("GET", "/api/collections/settings/records").empty());
}

// Lands the worktree's branch with the landing script, run inside it as an agent runs it.
void land(test::GitRepo const& repo, fs::path const& worktree) {
    // The script lies in the git directory that all worktrees share, the place the worktree note
    // tells agents to run it from.
    auto const script = repo.common_dir() / "palvenor" / "land.sh";
    test::write_file(script, std::string(land_script_text()));
    platform::ProcessOptions landing;
    landing.argv = {"/bin/sh", script.string()};
    // The working directory selects what is landed: the branch checked out in this worktree.
    landing.cwd = worktree;
    landing.env = platform::current_environment();
    // A fixed PATH keeps the run independent of the tools a developer's shell would find first.
    platform::env_set(*landing.env, "PATH", "/usr/bin:/bin");
    auto const landed = platform::run(landing, "", 120s);
    // Exit code 0 means landed. A failed ASSERT leaves just this helper, and the calling test runs
    // on.
    ASSERT_TRUE(landed && landed->status.code == 0) << (landed ? landed->err : landed.error().text);
}

// Handed to the test agent as its capabilities, so that it offers session/close, the request both
// teardown tests count.
std::string const kCloses = R"({"sessionCapabilities":{"close":{}}})";

// A landed worktree with sessions inside: teardown closes each idle one once, keeps the worktree while a
// session there is marked, and an unanswered close is logged once its limit has passed, while a prompt
// in another session of the same adapter goes through meanwhile.
TEST(Teardown, ClosesTheSessionsOfALandedWorktree) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> cues;
        bool mark = false;
        bool removed;
        bool unanswered = false;
    };
    std::vector<Case> const cases = {
        {"two idle sessions", {{"ACP_TEST_CAPS", kCloses}}, false, true},
        {"a marked session keeps it", {{"ACP_TEST_CAPS", kCloses}}, true, false},
        {"an unanswered close", {{"ACP_TEST_CAPS", kCloses}, {"ACP_TEST_HANG", "session/close"}}, false, true, true},
    };
    // The close limit is cut to 2 seconds, since the unanswered case really waits for it. The
    // value is kept apart for the timing check at the end.
    auto limits = test::fast_limits();
    limits.session_close = 2s;
    auto const close_limit = limits.session_close;
    for (auto const& c : cases) {
        test::TaskBench b(c.cues, limits);
        b.api.put("settings", Value{{"git_keep_task_branches", true}});
        auto const worktree = b.repo.root() / "shop.worktrees" / "task-one";
        b.repo.add_worktree(worktree, "task/one");
        b.repo.commit_file(worktree, "one.txt", "one\n", "one");
        land(b.repo, worktree);
        // This session lies outside the worktree but has the same spec, so it shares the adapter.
        // It must outlive every teardown, and it is the one prompted while a close hangs.
        auto const outside = test::open_session(b.adapters, AgentSpec{"claude", "fable", ""});
        std::vector<std::string> ids;
        for (int i = 0; i < 2; ++i) {
            auto opened = b.run(new_session(*b.adapters.state,
                                            test::session_options(AgentSpec{"claude", "fable", ""}, worktree)));
            ASSERT_TRUE(opened) << opened.error().text;
            ids.push_back((*opened)["session_id"].get<std::string>());
        }
        // One marked session is enough to keep the whole worktree: the idle one beside it is not
        // closed either, so the expected number of closes is 0.
        if (c.mark) b.run_void(set_session_held(*b.adapters.state, ids[0], true));
        TeardownParts parts{b.adapters.state, b.records, landed_worktrees()};
        test::log_text();
        auto const began = Clock::now();
        // The teardown is started, not awaited, so the test can act while it waits. The coroutine
        // takes its inputs as parameters because those are copied into its frame, while captures
        // would die with the temporary lambda.
        auto const done = test::start(b.adapters.io, [](TeardownParts p, fs::path f) -> Task<std::vector<fs::path>> {
            co_return co_await teardown_task(p, f);
        }(parts, b.repo.main()));
        // Reads the adapter's record again on each call, so it can be polled while requests are
        // still arriving.
        auto closes = [&] { return test::sent_params(b.adapters, "claude-agent-acp", "session/close").size(); };
        if (c.unanswered) {
            // The prompt may start only once a close has reached the adapter, otherwise it would
            // not show that the two overlap.
            ASSERT_TRUE(test::run_until(b.adapters.io, [&] { return closes() >= 1; }, 60s)) << c.name;
            auto const answer = b.run(prompt_with_adapter_upgrade(*b.adapters.state, outside, "stream 1", std::nullopt));
            ASSERT_TRUE(answer) << answer.error().text;
            EXPECT_EQ(json::text_or_empty(*answer, "stopReason"), "end_turn");
            // No result yet means that the prompt finished during the wait, not after it.
            EXPECT_FALSE(done->has_value()) << "the teardown still waits for its closes";
        }
        ASSERT_TRUE(test::run_until(b.adapters.io, [&] { return done->has_value(); }, 90s)) << c.name;
        auto const logs = test::log_text();
        auto const& removed = **done;
        EXPECT_EQ(!removed.empty(), c.removed) << c.name;
        EXPECT_EQ(fs::exists(worktree), !c.removed) << c.name;
        // Two sessions give two closes even when they go unanswered: a close that times out is not
        // sent again.
        EXPECT_EQ(closes(), c.removed ? 2u : 0u) << c.name;
        // A session also leaves the table when its close got no answer, so a silent adapter cannot
        // keep a landed worktree.
        for (auto const& id : ids) EXPECT_EQ(held_in_table(b, id), !c.removed) << c.name;
        EXPECT_TRUE(held_in_table(b, outside)) << c.name;
        if (!c.unanswered) {
            EXPECT_EQ(logs.find("could not close"), std::string::npos) << logs;
            continue;
        }
        for (auto const& id : ids)
            EXPECT_NE(logs.find("[palvenor agent] could not close session " + id + " in its adapter: session/close timed out\n"),
                      std::string::npos)
                << logs;
        // Two closes of 2 seconds each take at least 4 seconds, because the second is sent after
        // the first has timed out.
        EXPECT_GE(Clock::now() - began, 2 * close_limit) << "each close waited its limit";
    }
}

// A whole agent host on the SDK test agent: a person's message opens a chat's session in a task
// worktree, whose branch lands while the turn still runs. A teardown meanwhile keeps the worktree (the
// session is in its prompt); the turn's end tears it down: the worktree and its branch go, and the
// session is closed in its adapter.
TEST(Teardown, ATurnsEndTearsDownTheWorktreeItLanded) {
    test::GitRepo repo{"shop"};
    auto const worktree = repo.root() / "shop.worktrees" / "task-one";
    repo.add_worktree(worktree, "task/one");
    repo.commit_file(worktree, "one.txt", "one\n", "one");
    fakes::RecordsApi api;
    api.start();
    api.set_user_agents("user-1", Value::parse(R"([{"id":"agent-1","name":"Builder","agent_local_access":true}])"));
    api.put("preferences", Value::parse(R"({"id":"prefs1","user":"user-1","desktop_presence":{}})"));
    api.put("ai_chat_sessions", Value::parse(R"({"id":"chat1","user":"user-1","title":"","backend":{"kind":"acp","agent":"agent-1"}})"));
    api.put("settings", Value{{"git_keep_task_branches", false}});
    test::Computer computer(api, "d1", {.cues = {{"ACP_TEST_CAPS", kCloses}}});
    // The host looks for repositories under these roots, so the test repository has to lie in one.
    computer.context->settings.clone_roots = {repo.root()};
    computer.limits.cleanup.period = 1h;  // the tick's only round comes at the start, before any session
    computer.limits.flow.claim_settle = 300ms;
    computer.start();
    ASSERT_TRUE(computer.handle);
    // The host must be connected and subscribed before the message is written, or it could miss
    // the message.
    ASSERT_TRUE(test::eventually([&] {
        auto const ids = api.client_ids();
        return ids.size() == 1 && !api.subscriptions(ids[0]).empty();
    }));

    // The prompt "block <path>" keeps the agent's turn open until that file exists, so the test
    // decides when the turn ends.
    auto const gate = repo.root() / "gate";
    Value message{{"session", "chat1"}, {"role", "user"}, {"content", "block " + gate.string()}, {"seq", 1},
                  {"extra", {{"folders", Value::array({Value{{"path", worktree.string()}}})}}}};
    ASSERT_TRUE(api.write("ai_chat_messages", std::nullopt, message));
    // Once the prompt has reached the agent the session is busy, which the landing and the first
    // teardown rely on.
    ASSERT_TRUE(test::eventually([&] { return computer.agent_requests("session/prompt").size() == 1; }))
        << computer.threads_now() << json::Value(test::HostLogs::get().take()).dump();
    auto const opened = computer.agent_requests("session/new");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(json::text_or_empty(opened[0]["params"], "cwd"), worktree.string());
    // Taken from the prompt itself, to compare with the session closed at the end.
    auto const session_id = std::string(json::text_or_empty(computer.agent_requests("session/prompt")[0]["params"], "sessionId"));

    land(repo, worktree);
    // The landing leaves a marker named after the worktree's folder, task-one, and not after the
    // branch, task/one.
    ASSERT_TRUE(fs::exists(repo.common_dir() / "palvenor" / "landed" / "task-one"));
    auto const jobs = computer.handle->host->jobs;
    computer.run([](TurnJobsHandle j, std::string f) -> Task<int> {
        co_await j->teardown_task(std::move(f));
        co_return 0;
    }(jobs, worktree.string()));
    // The branch has landed, so the running prompt is what holds the teardown back.
    EXPECT_TRUE(fs::exists(worktree)) << "a session in its prompt keeps its worktree";
    EXPECT_TRUE(computer.agent_requests("session/close").empty());

    // Creating the file lets the prompt finish. No teardown is called from here on: the turn's end
    // has to start it.
    test::write_file(gate, "");
    // Both conditions are needed: the folder can be gone while the host is still finishing the
    // turn's work.
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(worktree) && computer.settled(); }))
        << json::Value(test::HostLogs::get().take()).dump();
    auto const closed = computer.agent_requests("session/close");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(json::text_or_empty(closed[0]["params"], "sessionId"), session_id);
    // A code other than 0 means that git no longer knows the branch, as git_keep_task_branches is
    // false here.
    EXPECT_NE(test::git_run(repo.main(), {"rev-parse", "--verify", "--quiet", "refs/heads/task/one"}).code, 0);
    // The marker goes with the worktree, so a later worktree of the same name does not count as
    // landed.
    EXPECT_FALSE(fs::exists(repo.common_dir() / "palvenor" / "landed" / "task-one"));
    EXPECT_FALSE(computer.run(computer.handle->agent->holds_session(session_id)));
}

}  // namespace PALVENOR_TEST_UNIT
