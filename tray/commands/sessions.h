#pragma once
// The agent sessions at work on this computer, across every running agent host: each host's status
// and live sessions, in the order of the hosts' workspace addresses. One snapshot of a host runs at a
// time; a call that finds one running, or waits longer than the limit, takes that host's last rows.
#include <chrono>
#include <vector>

#include "helper/src/home/status.h"
#include "tray/core/page_command.h"
#include "tray/core/periods.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// Every row of every running host.
Task<std::vector<helper::AgentSessionRow>> agent_sessions_json(SessionsTimings timings = {});

Task<PageAnswer> agent_sessions_command(App& app, PageArgs args);

}  // namespace palvenor::tray
