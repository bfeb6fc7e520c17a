/*
 * Keeps the lanes' bookkeeping: a lane enters through lane_insert, then goes back and forth
 * between lane_take_task and lane_finish_task. It leaves at its task limit, through lane_remove or
 * through take_idle_lanes. Every function given the table holds its mutex throughout and hands out
 * copies or moved-out lanes, never references, so a caller's lane does not follow later changes.
 * Only the map is changed here; the session and worktree of a lane taken out are left to the
 * caller.
 */
#include "helper/agent-host/src/lane/table.h"

#include <fmt/format.h>

namespace palvenor::agent {

std::string lane_key(std::string_view label, std::string_view brand, std::string_view folder) {
    return fmt::format("{}|{}|{}", label, brand, folder);
}

std::string lane_id(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char const c : key) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed and would
        // change the upper bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Padding to 16 digits keeps leading zeros, so the text is always 5 + 16 = 21 characters; the
    // cut to 17 leaves 12 digits, which are 48 bits.
    return fmt::format("lane-{:016x}", hash).substr(0, 17);
}

void lane_insert(LaneTable& table, Lane lane) {
    std::lock_guard lock(table.mutex);
    // Copied, not moved, because the stored lane keeps its own key field.
    auto key = lane.key;
    table.lanes.insert_or_assign(std::move(key), std::move(lane));
}

LaneTake lane_take_task(LaneTable& table, std::string_view key, std::string_view task_id) {
    std::lock_guard lock(table.mutex);
    auto const it = table.lanes.find(std::string(key));
    if (it == table.lanes.end()) return {};
    auto& lane = it->second;
    if (lane.task_id && *lane.task_id != task_id) return {.outcome = LaneTakeOutcome::Busy};
    // The last use stays as it was: take_idle_lanes spares a lane with a task whatever its age,
    // and lane_finish_task sets the time.
    lane.task_id = std::string(task_id);
    return {.outcome = LaneTakeOutcome::Taken, .lane = lane};
}

std::optional<Lane> lane_finish_task(LaneTable& table, std::string_view key, std::optional<double> cost_baseline) {
    std::lock_guard lock(table.mutex);
    auto const it = table.lanes.find(std::string(key));
    if (it == table.lanes.end()) return std::nullopt;
    auto& lane = it->second;
    lane.task_id.reset();
    lane.cost_baseline = cost_baseline;
    // Each call counts, whether or not the lane had a task, so call it once per task: the eighth
    // call takes the count from 7 to 8 and the lane out.
    ++lane.tasks_done;
    lane.last_used = Clock::now();
    if (lane.tasks_done < kLaneTaskLimit) return std::nullopt;
    // Moved out first, since the erase destroys what `lane` refers to.
    auto done = std::move(lane);
    table.lanes.erase(it);
    return done;
}

std::optional<Lane> lane_for_task(LaneTable& table, std::string_view task_id) {
    std::lock_guard lock(table.mutex);
    for (auto const& [key, lane] : table.lanes)
        if (lane.task_id == task_id) return lane;
    return std::nullopt;
}

std::optional<Lane> lane_remove(LaneTable& table, std::string_view key) {
    std::lock_guard lock(table.mutex);
    auto node = table.lanes.extract(std::string(key));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void lane_set_branch(LaneTable& table, std::string_view key, std::string_view branch) {
    std::lock_guard lock(table.mutex);
    auto const it = table.lanes.find(std::string(key));
    if (it != table.lanes.end()) it->second.branch = std::string(branch);
}

std::vector<Lane> take_idle_lanes(LaneTable& table, Clock::duration max_idle, Clock::time_point now) {
    std::vector<Lane> out;
    std::lock_guard lock(table.mutex);
    for (auto it = table.lanes.begin(); it != table.lanes.end();) {
        // An age of exactly `max_idle` is enough. A lane last used after `now` has a negative age
        // and stays, unless `max_idle` is negative too.
        if (!it->second.task_id && now - it->second.last_used >= max_idle) {
            out.push_back(std::move(it->second));
            it = table.lanes.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace palvenor::agent
