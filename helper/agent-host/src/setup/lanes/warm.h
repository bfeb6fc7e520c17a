#pragma once
// Warm lanes: a task's agent session kept open after the task, with its working folder (the lane's
// own git worktree, or the task's folder) and branch, so that the lane's next task runs in it: the
// workspace is told of the new task, the worktree goes onto the task's branch, the chat is replayed
// and the session put in the task's mode. A lane that cannot take its next task retires, and the task
// opens a session of its own.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/agent-host/src/chat/replay.h"
#include "helper/agent-host/src/lane/worktrees.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/setup/state.h"
#include "platform/error.h"

namespace palvenor::agent {

// "folder" for a lane without a worktree, else "worktree".
std::string_view lane_place_kind(Lane const& lane);

// The lane's next task in its warm session, or none when the lane gave up (it is then out of the
// table and retired). `snapshot`: the task's; `runtime`: the task's runtime record; `ceiling`: the
// owner's permission ceiling, which holds the task's level (a kickoff's, else the session's own).
Task<std::optional<OpenedSession>> next_warm_task(HostState& host, Lane lane, SessionSnapshot snapshot,
                                                  std::string language, json::Value runtime, Replay replay,
                                                  std::string model, std::string ceiling);

// Logs "agent host: a warm lane retires after {} task(s)", lets the session go (mark cleared, dropped
// and closed in its adapter) and, for a worktree lane, removes its worktree when its work has landed
// (branches kept unless the workspace says not to).
Task<void> retire_warm_lane(HostState& host, Lane lane);

// Retires, one after the other, every lane without a task unused for at least `idle`.
Task<void> retire_idle_lanes(HostState& host, Clock::duration idle);

// Blocking. The first session of a task that names a branch: the lane's worktree on that branch, else
// (no lane, or a lane worktree that would not open or not take the branch) a worktree of the task's own.
std::expected<WorktreeInfo, Error> lane_worktree_for_task(std::filesystem::path const& repo, std::string_view task_key,
                                                          std::string_view branch, std::string_view lane,
                                                          GitLimits const& limits = {});

}  // namespace palvenor::agent
