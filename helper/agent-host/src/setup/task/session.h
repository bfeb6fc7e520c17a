#pragma once
// A fresh agent session for one task run: the ids checked, the agent's credential found, the
// workspace's tools endpoint proven to answer, the working folder resolved and, when the task names a
// branch, the task moved into a worktree (the lane's, else its own) with the landed work of the
// repository cleared away, then the session opened with the tools server.
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/lane/worktrees.h"
#include "helper/agent-host/src/setup/state.h"
#include "platform/json.h"

namespace palvenor::agent {

struct TaskSessionRequest {
    std::string agent_id;
    std::string board_id;
    std::string repo;
    std::string folder;
    std::string session_key;
    std::string lane_id;  // empty: no lane
    std::optional<std::pair<std::string, std::string>> task_branch;  // (task key, branch)
    std::optional<AgentSpec> spec;
    bool in_folder = false;
};

// {"path", "branch", "base", "main", "created"}, the paths as text (invalid UTF-8 replaced).
json::Value worktree_info_json(WorktreeInfo const& info);

// The tools address of a workspace: its address without trailing "/", then "/mcp".
std::string tools_address(std::string_view workspace);

// The failures of a task session that task setup tells apart.
enum class TaskSessionFailure : int {
    ToolsUnreachable = 1,  // the tools endpoint did not answer
    SignedOut,             // the agent's tool is not signed in
};

// POSTs an MCP "initialize" to the tools address with the agent's credential, at most `attempts`
// times with `pause` between; any status outside 500-599 counts as reachable. No redirect is
// followed. Error: "palvenor tools unreachable: {last failure}", of kind ToolsUnreachable.
Task<std::expected<void, Error>> probe_tools_endpoint(std::string address, std::string credential,
                                                      TaskSetupLimits const& limits);

// new_session's answer with "cwd_kind" and "worktree" or "worktree_error" written in, or the first
// failure: "invalid agent id", "invalid board id", "no credential for this agent on this computer -
// provision it first", the probe's, "cwd resolution failed: {}", "worktree setup failed: {}",
// new_session's (of kind SignedOut when it says the agent is signed out).
Task<std::expected<json::Value, Error>> prepare_task_session(HostState& host, TaskSessionRequest request);

}  // namespace palvenor::agent
