#pragma once
// The warm lanes: agent sessions kept open after a task so that the next task of the same lane runs
// in the same session and working folder. The table maps a lane key to its lane behind one plain
// mutex, held only for the table's own work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "platform/json.h"

namespace palvenor::agent {

struct Lane {
    std::string key;
    std::string session_id;  // the warm session
    std::string brand;
    std::string model;
    std::string effort;
    std::filesystem::path folder;  // the lane's worktree, or the task's folder itself for a lane without one
    std::string branch;
    std::vector<json::Value> modes;
    std::string mode;
    std::optional<std::string> task_id;  // none while the lane is idle
    Clock::time_point last_used{};
    std::uint32_t tasks_done = 0;
    bool no_worktree = false;
    std::optional<double> cost_baseline;
};

struct LaneTable {
    std::mutex mutex;
    std::map<std::string, Lane> lanes;  // by key
};

// A lane serves at most this many tasks, the one it was made for included.
inline constexpr std::uint32_t kLaneTaskLimit = 8;

// "{label}|{brand}|{folder}": the session's lane label ("{lane}|{model}|{effort}"), the brand the task
// runs on and the task's resolved folder. Nothing is escaped, so different parts can give one key.
std::string lane_key(std::string_view label, std::string_view brand, std::string_view folder);
// "lane-" and the top 48 bits, in lower-case hexadecimal, of the key's 64-bit FNV-1a hash: the lane's
// short name and the name of its worktree folder. Always 17 characters.
std::string lane_id(std::string_view key);

// Stores the lane under its key, replacing one that was there (its session and worktree untouched).
void lane_insert(LaneTable& table, Lane lane);

enum class LaneTakeOutcome { NoLane, Busy, Taken };
struct LaneTake {
    LaneTakeOutcome outcome = LaneTakeOutcome::NoLane;
    std::optional<Lane> lane;  // a copy of the lane as it now stands, when taken
};
// Gives the lane of `key` the task: taken when the lane is idle or already works on this task, busy
// (nothing changes) when it works on another one.
LaneTake lane_take_task(LaneTable& table, std::string_view key, std::string_view task_id);

// Ends the lane's task: no task, the given cost baseline (none clears it), one more task done, last
// used now. The lane is taken out and given back once it has served kLaneTaskLimit tasks, to be
// retired; otherwise, and without a lane under the key, the answer is none.
std::optional<Lane> lane_finish_task(LaneTable& table, std::string_view key, std::optional<double> cost_baseline);

// A copy of a lane working on the task, or none.
std::optional<Lane> lane_for_task(LaneTable& table, std::string_view task_id);
// Takes the lane of `key` out and gives it back, or none.
std::optional<Lane> lane_remove(LaneTable& table, std::string_view key);
// Records the branch the lane's checkout is on; nothing without a lane under the key.
void lane_set_branch(LaneTable& table, std::string_view key, std::string_view branch);

// Takes out every lane without a task whose last use lies at least `max_idle` before `now`, in table
// order. A lane with a task is never taken.
std::vector<Lane> take_idle_lanes(LaneTable& table, Clock::duration max_idle, Clock::time_point now = Clock::now());

}  // namespace palvenor::agent
