#pragma once
// The host state: what the agent host's tasks share beside the agent state: the user's language, the
// models each brand offers, the warm lanes, and the clients they reach the workspace and the helper
// through. The plain lock is held only for a copy or a replacement.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/host/models.h"
#include "helper/agent-host/src/host/services.h"
#include "helper/agent-host/src/lane/table.h"
#include "helper/agent-host/src/pb/records.h"

namespace palvenor::agent {

struct HostState {
    AgentStateHandle agent;
    std::shared_ptr<PbClient> records;
    std::shared_ptr<HelperServices> context;

    mutable std::mutex mutex;
    std::string language = "en";                              // guarded by mutex
    std::shared_ptr<BrandModelTable> models = std::make_shared<BrandModelTable>();  // brand -> model ids

    LaneTable lanes;  // has its own lock
};
using HostStateHandle = std::shared_ptr<HostState>;

HostStateHandle host_state_new(AgentStateHandle agent, std::shared_ptr<PbClient> records,
                               std::shared_ptr<HelperServices> context);
std::string host_language(HostState const& state);
void set_host_language(HostState& state, std::string language);

// The workspace's "git_keep_task_branches" when its first settings record holds a boolean there;
// none when there is no record, another type, or the read failed.
Task<std::optional<bool>> read_workspace_settings(PbClient& records);

// Retires a lane already taken out of the table: logs it, lets go of its session (held mark cleared,
// the session forgotten and closed in its adapter), and cleans its landed work unless it has no
// worktree, keeping task branches unless the workspace says not to.
Task<void> retire_warm_lane(HostState& state, Lane lane);

}  // namespace palvenor::agent
