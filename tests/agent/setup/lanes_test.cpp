// ctest-label: tasks
// Warm lanes on real git and the SDK test agent: how a task's end settles its lane, when the next
// task gives the lane up, folder lanes, and teardown closing the sessions of a landed worktree.
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/lane/land_script.h"
#include "helper/agent-host/src/setup/lanes/settle.h"
#include "helper/agent-host/src/setup/lanes/teardown.h"
#include "helper/agent-host/src/setup/lanes/warm.h"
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

// A warm lane for `card` as a first session leaves it: its session open and held, in the lane's
// worktree on the card's branch (or, in_folder, in the main checkout).
Lane make_lane(test::TaskBench& b, std::string const& card, bool in_folder, std::uint32_t done = 0) {
    auto const key = lane_key("lane-" + card + "||", "claude", b.repo.main().string());
    fs::path folder = b.repo.main();
    std::string branch;
    if (!in_folder) {
        auto placed = lane_worktree_for_task(b.repo.main(), card, "task/" + card, lane_id(key));
        EXPECT_TRUE(placed) << placed.error().text;
        folder = placed->path;
        branch = placed->branch;
    }
    auto opened = b.run(new_session(*b.adapters.state, test::session_options(AgentSpec{"claude", "fable", ""}, folder)));
    EXPECT_TRUE(opened) << opened.error();
    Lane lane;
    lane.key = key;
    lane.session_id = (*opened)["session_id"].get<std::string>();
    lane.brand = "claude";
    lane.folder = folder;
    lane.branch = branch;
    lane.mode = "default";
    lane.task_id = card;
    lane.last_used = Clock::now();
    lane.tasks_done = done;
    lane.no_worktree = in_folder;
    b.run_void(set_session_held(*b.adapters.state, lane.session_id, true));
    lane_insert(b.host->lanes, lane);
    return lane;
}

SessionSnapshot ended(test::TaskBench const& b, Lane const& lane, std::string const& card) {
    auto s = b.kickoff(card);
    s.session_id = lane.session_id;
    return s;
}

bool held_in_table(test::TaskBench& b, std::string const& id) { return b.run(b.adapters.state->holds_session(id)); }

TEST(LaneEnd, ReleasesCountsRetiresOrLeavesAlone) {
    enum class Fate { Nothing, Released, Counted, Retired, LostSession };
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
        auto const card = "card-" + std::to_string(++n);
        auto const lane = make_lane(b, card, false, c.done);
        if (c.run_status) b.api.put("agent_runs", Value{{"card", card}, {"agent", "agent-1"}, {"status", *c.run_status}});
        if (c.dirty) b.repo.write(lane.folder, "README", "changed\n");
        auto s = ended(b, lane, c.no_lane ? "card-none" : card);
        if (c.other_session) s.session_id = "another";
        test::log_text();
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
                EXPECT_TRUE(held_in_table(b, lane.session_id)) << c.name;
                EXPECT_FALSE(test::session_entry(b.adapters.state, lane.session_id).held) << c.name;
                break;
            case Fate::Counted:
                ASSERT_TRUE(in_table) << c.name;
                EXPECT_EQ(left->second.task_id, std::nullopt) << c.name;
                EXPECT_EQ(left->second.tasks_done, 1u) << c.name;
                EXPECT_TRUE(held_in_table(b, lane.session_id)) << c.name;
                break;
            case Fate::Retired:
                EXPECT_FALSE(in_table) << c.name;
                EXPECT_FALSE(held_in_table(b, lane.session_id)) << c.name;
                EXPECT_NE(logs.find("agent host: a warm lane retires after 8 task(s)"), std::string::npos) << logs;
                EXPECT_FALSE(fs::exists(lane.folder)) << c.name;
                break;
        }
        if (c.dirty) b.repo.git(lane.folder, {"checkout", "--", "README"});
    }
}

TEST(LaneNext, GivesTheLaneUpAndTheTaskOpensItsOwn) {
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
        test::TaskBench b;
        auto lane = make_lane(b, "card-1", false);
        // Work of the lane that has not landed: retiring keeps the worktree.
        b.repo.commit_file(lane.folder, "work.txt", "work\n", "work");
        lane.task_id.reset();
        lane_insert(b.host->lanes, lane);
        if (c.trouble == Trouble::NotHeld) b.run_void(drop_agent_session(*b.adapters.state, lane.session_id));
        if (c.trouble == Trouble::FailedPreamble)
            b.api.script("POST", "/v1/ai/assistant/preamble", {.status = 500, .body = R"({"message":"down"})"});
        if (c.trouble == Trouble::Dirty) b.repo.write(lane.folder, "README", "changed\n");
        b.task_answer("card-2");
        auto s = b.kickoff("card-2");
        s.lane_key = "lane-card-1||";
        test::log_text();
        auto opened = b.run(setup_task_run(*b.host, s, Replay{}));
        auto const logs = test::log_text();
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
        EXPECT_NE(opened->session_id, lane.session_id) << c.name;
        EXPECT_NE(logs.find("it retires and the task opens its own session"), std::string::npos) << c.name << logs;
        EXPECT_NE(logs.find("a warm lane retires after 0 task(s)"), std::string::npos) << c.name;
        if (c.trouble == Trouble::FailedPreamble)
            EXPECT_NE(logs.find("a warm lane's next task could not be told: down (500)"), std::string::npos) << logs;
        EXPECT_FALSE(held_in_table(b, lane.session_id)) << c.name;
        // The lane's unlanded work stays: its branch, and its worktree folder.
        EXPECT_EQ(test::git_run(b.repo.main(), {"rev-parse", "--verify", "--quiet", "refs/heads/task/card-1"}).code, 0)
            << c.name;
        EXPECT_TRUE(fs::exists(lane.folder)) << c.name;
    }
}

TEST(LaneNext, AFolderLaneTakesTheTaskWithoutCheckoutNoteOrCleanUp) {
    test::TaskBench b;
    auto lane = make_lane(b, "card-1", true);
    lane.task_id.reset();
    lane_insert(b.host->lanes, lane);
    b.task_answer("card-2", "Two.");
    auto s = b.kickoff("card-2");
    s.lane_key = "lane-card-1||";
    s.no_worktree = true;
    auto opened = b.run(setup_task_run(*b.host, s, Replay{}));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->session_id, lane.session_id);
    EXPECT_EQ(opened->cwd_kind, "folder");
    EXPECT_TRUE(opened->worktree.is_null());
    EXPECT_EQ(opened->preamble, "Two.");
    EXPECT_EQ(b.repo.git({"branch", "--show-current"}), "main");
    auto taken = lane_remove(b.host->lanes, lane.key);
    ASSERT_TRUE(taken);
    b.run_void(retire_warm_lane(*b.host, std::move(*taken)));
    EXPECT_TRUE(fs::exists(b.repo.main() / ".git"));
    EXPECT_TRUE(b.log("GET", "/api/collections/settings/records").empty());
}

// A landed worktree with sessions inside: teardown closes each idle one once, keeps the worktree while a
// session there is marked or in a prompt, and an unanswered close is logged without holding anything up.
TEST(Teardown, ClosesTheSessionsOfALandedWorktree) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> cues;
        bool mark = false;
        bool removed;
        char const* log;
    };
    std::string const closes = R"({"sessionCapabilities":{"close":{}}})";
    std::vector<Case> const cases = {
        {"two idle sessions", {{"ACP_TEST_CAPS", closes}}, false, true, ""},
        {"a marked session keeps it", {{"ACP_TEST_CAPS", closes}}, true, false, ""},
        {"an unanswered close", {{"ACP_TEST_CAPS", closes}, {"ACP_TEST_HANG", "session/close"}}, false, true,
         "in its adapter: session/close timed out"},
    };
    for (auto const& c : cases) {
        test::TaskBench b(c.cues);
        b.api.put("settings", Value{{"git_keep_task_branches", true}});
        auto const worktree = b.repo.root() / "shop.worktrees" / "task-one";
        b.repo.add_worktree(worktree, "task/one");
        b.repo.commit_file(worktree, "one.txt", "one\n", "one");
        auto const script = b.repo.common_dir() / "palvenor" / "land.sh";
        test::write_file(script, std::string(land_script_text()));
        ASSERT_EQ(test::git_run(worktree, {"status"}).code, 0);
        platform::ProcessOptions landing;
        landing.argv = {"/bin/sh", script.string()};
        landing.cwd = worktree;
        landing.env = platform::current_environment();
        platform::env_set(*landing.env, "PATH", "/usr/bin:/bin");
        auto const landed = platform::run(landing, "", 120s);
        ASSERT_TRUE(landed && landed->status.code == 0) << (landed ? landed->err : landed.error().text);
        auto const outside = test::open_session(b.adapters, AgentSpec{"claude", "fable", ""});
        std::vector<std::string> ids;
        for (int i = 0; i < 2; ++i) {
            auto opened = b.run(new_session(*b.adapters.state,
                                            test::session_options(AgentSpec{"claude", "fable", ""}, worktree)));
            ASSERT_TRUE(opened) << opened.error();
            ids.push_back((*opened)["session_id"].get<std::string>());
        }
        if (c.mark) b.run_void(set_session_held(*b.adapters.state, ids[0], true));
        TeardownParts parts{b.adapters.state, b.records, landed_worktrees()};
        test::log_text();
        auto removed = b.run([](TeardownParts p, fs::path f) -> Task<std::vector<fs::path>> {
            co_return co_await teardown_task(p, f);
        }(parts, b.repo.main()));
        auto const logs = test::log_text();
        EXPECT_EQ(!removed.empty(), c.removed) << c.name;
        EXPECT_EQ(fs::exists(worktree), !c.removed) << c.name;
        auto const sent = test::sent_params(b.adapters, "claude-agent-acp", "session/close");
        EXPECT_EQ(sent.size(), c.removed ? 2u : 0u) << c.name;
        for (auto const& id : ids) EXPECT_EQ(held_in_table(b, id), !c.removed) << c.name;
        EXPECT_TRUE(held_in_table(b, outside)) << c.name;
        if (std::string(c.log).empty()) EXPECT_EQ(logs.find("could not close"), std::string::npos) << logs;
        else EXPECT_NE(logs.find(c.log), std::string::npos) << c.name << ": " << logs;
    }
}

}  // namespace PALVENOR_TEST_UNIT
