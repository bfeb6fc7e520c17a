#pragma once
// The job action "code.open": a task's repository opened in a coding tool on this computer, with the
// task's prompt ready, cloned first when the person approved it. The job always finishes as done;
// its outputs tell whether the tool was started ({"status": "ok"}), a clone is needed
// ({"status": "clone_required", "remote", "target"}) or what failed ({"status": "failed", "message",
// "command"}).
#include <chrono>
#include <filesystem>

#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/tools/open_tool.h"
#include "helper/src/home/config.h"
#include "helper/src/api/api.h"

namespace palvenor::helper {

// Which program runs each tool here: for the terminal agents "agents.json" wins, then a workspace
// path that is absolute and an existing executable; for the editors only such a workspace path;
// else the plain names "codex", "claude", "cursor", "code", "zed".
paths::LaunchPrograms code_open_programs(ToolPaths const& workspace, agent::Programs const& local);

// The job's outputs as a JSON object.
json::Value code_open_outputs(agent::LaunchOutcome const& outcome);

// Reads the job's "url", "prompt" and "clone" inputs, this workspace's settings and "agents.json",
// and opens the tool; a clone takes at most `clone_limit`.
JobResult open_in_coding_tool(std::filesystem::path const& home, Config const& config, JobRecord const& job,
                              std::chrono::milliseconds clone_limit = std::chrono::minutes(15));

}  // namespace palvenor::helper
