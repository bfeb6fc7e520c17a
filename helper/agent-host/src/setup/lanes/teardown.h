#pragma once
// Task teardown: once the repository that holds a folder has landed work, its landed task worktrees
// (and those left unused for a day) are removed, with their branches unless the workspace keeps them,
// the sessions that worked inside them are forgotten and closed, and the container stacks started
// from them are taken down in the background. Nothing is touched while the workspace's choice on task
// branches is unknown. Run after a turn for its working folder and by the host's periodic tick.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/reap.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/lane/landed.h"
#include "helper/agent-host/src/pb/records.h"

namespace palvenor::agent {

struct TeardownLimits {
    Clock::duration period = std::chrono::seconds(300);  // the host's tick
    ComposeLimits compose{};
};

// What the teardown works with: the agent state, the records client (for "git_keep_task_branches")
// and the worktree side of the removal.
struct TeardownParts {
    AgentStateHandle agent;
    std::shared_ptr<PbClient> records;
    std::shared_ptr<LandedWorktrees> worktrees;  // null: nothing is removed
};

// The teardown of one folder's repository; gives the removed worktree folders.
Task<std::vector<std::filesystem::path>> teardown_task(TeardownParts const& parts, std::filesystem::path folder,
                                                       TeardownLimits const& limits = {});

// The tick's round: every distinct session folder torn down one after the other.
Task<void> teardown_session_folders(TeardownParts const& parts, TeardownLimits const& limits = {});

}  // namespace palvenor::agent
