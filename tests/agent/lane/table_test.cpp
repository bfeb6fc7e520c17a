// ctest-label: lanes agent
#include "helper/agent-host/src/lane/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

// Exercises the table of lanes, in which one key holds at most one lane and a lane is idle while
// it has no task. Lanes are inserted, handed to a task, finished and handed out again, then leave
// the table by removal, by retirement after their eighth task, or by an idle sweep. The table is
// plain shared state that the free functions change in place, so the steps of a test build on one
// another. What a call hands back is compared with what the table still holds afterwards.
Lane lane_of(std::string key, std::optional<std::string> task = std::nullopt, Clock::time_point last_used = {}) {
    Lane lane;
    lane.key = std::move(key);
    lane.session_id = "session-" + lane.key;
    lane.task_id = std::move(task);
    lane.last_used = last_used;
    return lane;
}

std::vector<std::string> keys_of(std::vector<Lane> const& lanes) {
    std::vector<std::string> out;
    for (auto const& lane : lanes) out.push_back(lane.key);
    return out;
}

TEST(LaneTable, KeysAndIds) {
    // The id is "lane-" and the first 12 hex digits of the key's 64-bit FNV-1a hash. The empty key
    // feeds in no bytes, so its hash stays at cbf29ce484222325 and is cut to cbf29ce48422.
    EXPECT_EQ(lane_id("abc"), "lane-e71fa2190541");
    EXPECT_EQ(lane_id(""), "lane-cbf29ce48422");  // the offset basis itself
    // 5 characters of prefix and 12 digits make 17 for a key of any length, also for bytes that
    // are not UTF-8.
    for (char const* key : {"", "abc", "a|m|high|claude|/home/p/repo", "\xff\xfe"}) EXPECT_EQ(lane_id(key).size(), 17u);
    EXPECT_EQ(lane_key("lane|model|high", "claude", "/home/p/repo"), "lane|model|high|claude|/home/p/repo");
    // Nothing is escaped: different parts can make one key.
    EXPECT_EQ(lane_key("a|b", "c", "d"), lane_key("a", "b|c", "d"));
}

TEST(LaneTable, TakeGivesTheTaskOnlyToAnIdleLaneOrItsOwnTask) {
    LaneTable table;
    EXPECT_EQ(lane_take_task(table, "k", "task-1").outcome, LaneTakeOutcome::NoLane);
    auto made = lane_of("k");
    made.branch = "task/one";
    lane_insert(table, made);

    auto const taken = lane_take_task(table, "k", "task-1");
    ASSERT_EQ(taken.outcome, LaneTakeOutcome::Taken);
    EXPECT_EQ(taken.lane->task_id, "task-1");
    EXPECT_EQ(taken.lane->branch, "task/one");

    auto const busy = lane_take_task(table, "k", "task-2");
    EXPECT_EQ(busy.outcome, LaneTakeOutcome::Busy);
    // A refusal hands out no lane, and the holder's task must still be in the table afterwards.
    EXPECT_EQ(busy.lane, std::nullopt);
    EXPECT_EQ(table.lanes.at("k").task_id, "task-1");

    // Taking again for the task that already holds the lane counts as taken, so a repeated request
    // does no harm.
    auto const again = lane_take_task(table, "k", "task-1");
    ASSERT_EQ(again.outcome, LaneTakeOutcome::Taken);
    EXPECT_EQ(again.lane->task_id, "task-1");
    EXPECT_EQ(lane_for_task(table, "task-1")->key, "k");
    EXPECT_EQ(lane_for_task(table, "task-2"), std::nullopt);

    // An insert over the key replaces the lane.
    auto replacement = lane_of("k");
    replacement.session_id = "newer";
    // The old lane still held task-1 here. The insert drops that hold too, as nothing of the old
    // lane is merged in.
    lane_insert(table, replacement);
    EXPECT_EQ(table.lanes.at("k").session_id, "newer");
    EXPECT_EQ(table.lanes.at("k").task_id, std::nullopt);

    lane_set_branch(table, "k", "task/two");
    // A missing key is ignored and must not create a lane, which the size of 1 below shows.
    lane_set_branch(table, "missing", "task/three");
    EXPECT_EQ(table.lanes.at("k").branch, "task/two");
    EXPECT_EQ(table.lanes.size(), 1u);
    EXPECT_EQ(lane_remove(table, "k")->session_id, "newer");
    EXPECT_EQ(lane_remove(table, "k"), std::nullopt);
}

TEST(LaneTable, ALaneServesEightTasks) {
    LaneTable table;
    EXPECT_EQ(lane_finish_task(table, "k", 1.0), std::nullopt);
    EXPECT_TRUE(table.lanes.empty());
    lane_insert(table, lane_of("k", "task-0"));
    for (int task = 1; task <= 6; ++task) {
        auto const before = Clock::now();
        EXPECT_EQ(lane_finish_task(table, "k", 0.5 * task), std::nullopt) << "task " << task;
        auto const& kept = table.lanes.at("k");
        EXPECT_EQ(kept.tasks_done, static_cast<std::uint32_t>(task));
        EXPECT_EQ(kept.task_id, std::nullopt);
        EXPECT_EQ(kept.cost_baseline, 0.5 * task);
        EXPECT_GE(kept.last_used, before);
        // Each round finishes one task and takes the next, so after six rounds the lane has done 6
        // tasks and holds task-6.
        ASSERT_EQ(lane_take_task(table, "k", "task-" + std::to_string(task)).outcome, LaneTakeOutcome::Taken);
    }
    EXPECT_EQ(lane_finish_task(table, "k", std::nullopt), std::nullopt);  // the 7th stays
    EXPECT_EQ(table.lanes.at("k").cost_baseline, std::nullopt);             // none clears the baseline
    ASSERT_EQ(lane_take_task(table, "k", "task-7").outcome, LaneTakeOutcome::Taken);
    // The eighth finish takes the lane out of the table and returns it with its final count and
    // cost. The earlier finishes returned nothing because the lane stayed.
    auto const retired = lane_finish_task(table, "k", 2.0);
    ASSERT_TRUE(retired);
    EXPECT_EQ(retired->tasks_done, 8u);
    EXPECT_EQ(retired->cost_baseline, 2.0);
    EXPECT_TRUE(table.lanes.empty());
}

TEST(LaneTable, IdleLanesAreTakenFromTwentyMinutesOn) {
    LaneTable table;
    auto const now = Clock::now();
    lane_insert(table, lane_of("a-exactly", std::nullopt, now - 1200s));
    lane_insert(table, lane_of("b-busy", "task-1", now - 100000s));
    lane_insert(table, lane_of("c-almost", std::nullopt, now - 1199s));
    lane_insert(table, lane_of("d-long", std::nullopt, now - 1201s));
    lane_insert(table, lane_of("e-almost", std::nullopt, now - 1200s + 1ns));
    // Idle for exactly 1200 s is enough, while one nanosecond less is not, so the age is not
    // rounded to seconds.
    EXPECT_EQ(keys_of(take_idle_lanes(table, 1200s, now)), (std::vector<std::string>{"a-exactly", "d-long"}));
    EXPECT_EQ(table.lanes.size(), 3u);
    EXPECT_TRUE(take_idle_lanes(table, 1200s, now).empty());
    EXPECT_EQ(keys_of(take_idle_lanes(table, 1199s, now)), (std::vector<std::string>{"c-almost", "e-almost"}));
    EXPECT_EQ(keys_of(take_idle_lanes(table, 0s, now)), std::vector<std::string>{});  // the busy lane stays
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
