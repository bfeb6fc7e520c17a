#pragma once
// The landed-worktree clean-up: once a period it goes through the working folders of the agent
// sessions the host knows and, for every repository with landed work, has its landed and stale task
// worktrees removed (sparing the folders the sessions still use), forgets the sessions that worked inside a
// removed worktree and takes down the container stacks started from them in the background.
//
// The git and file-system work runs on the agent state's blocking pool; nothing is removed while the
// workspace's choice about task branches is unknown.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/reap.h"
#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/lane/landed.h"
#include "helper/agent-host/src/pb/records.h"

namespace palvenor::agent {

struct CleanupLimits {
    Clock::duration period = std::chrono::seconds(300);
    ComposeLimits compose{};
};

// What the clean-up works with: the agent state, the records client (for "git_keep_task_branches")
// and the worktree side of the removal.
struct CleanupParts {
    AgentStateHandle agent;
    std::shared_ptr<PbClient> records;
    std::shared_ptr<LandedWorktrees> worktrees;  // null: nothing is removed
};

// The sweep of one session folder: the landed markers of its repository (none: done), the workspace's
// choice about task branches (unknown: done), the removal given every session's folder and the busy
// or held ones, then the sessions inside removed worktrees forgotten and their container stacks
// taken down on a task of their own. Gives the removed worktree folders.
Task<std::vector<std::filesystem::path>> sweep_landed_folder(CleanupParts const& parts, std::filesystem::path folder,
                                                             CleanupLimits const& limits = {});

// One pass: every distinct session folder (sorted by path components) swept one after the other.
Task<void> sweep_landed_pass(CleanupParts const& parts, CleanupLimits const& limits = {});

// The task body: the first pass at once, then one per period (late ones made up at once); never
// returns by itself.
Task<void> sweep_landed_worktrees_task(CleanupParts parts, CleanupLimits limits = {});

}  // namespace palvenor::agent
