#pragma once
// The end of a task on its warm lane: the task is counted (and the lane retires after its 8th) when
// its turn ended normally, its folder is clean (and, in a worktree, its work landed) and its newest
// run is not failed, blocked, cancelled or waiting for a person; otherwise the lane lets the task go
// and its session stays open as the task's own.
#include "helper/agent-host/src/session/record.h"
#include "helper/agent-host/src/setup/state.h"

namespace palvenor::agent {

// True only when the lane retired and closed the task's session with it (the session must then
// forget its binding).
Task<bool> settle_task_lane(HostState& host, SessionSnapshot snapshot, bool turn_ended);

}  // namespace palvenor::agent
