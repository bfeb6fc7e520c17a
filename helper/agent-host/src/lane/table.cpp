#include "helper/agent-host/src/lane/table.h"

namespace palvenor::agent {

void lane_insert(LaneTable& table, Lane lane) {
    std::lock_guard lock(table.mutex);
    auto key = lane.key;
    table.lanes.insert_or_assign(std::move(key), std::move(lane));
}

std::vector<Lane> take_idle_lanes(LaneTable& table, Clock::duration max_idle) {
    std::vector<Lane> out;
    auto const now = Clock::now();
    std::lock_guard lock(table.mutex);
    for (auto it = table.lanes.begin(); it != table.lanes.end();) {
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
