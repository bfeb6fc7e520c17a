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
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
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

// Stores the lane under its key, replacing one that was there.
void lane_insert(LaneTable& table, Lane lane);
// Takes out every lane without a task whose last use is at least `max_idle` ago, in table order.
std::vector<Lane> take_idle_lanes(LaneTable& table, Clock::duration max_idle);

}  // namespace palvenor::agent
