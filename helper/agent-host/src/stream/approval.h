#pragma once
// Approval messages: an agent's permission request that no automatic rule decided becomes a chat
// message of kind "approval" (tool kind, command or MCP tool, arguments, summary, danger, the option ids
// for allowing once, always and rejecting). A Codex approval elicitation for an MCP tool is turned into
// such a permission request first, so the same rules can judge it.
#include <optional>

#include "helper/agent-host/src/stream/tools.h"
#include "platform/json.h"

namespace palvenor::agent {

// The ApprovalMessage of a PendingPermission; "board_id" is left empty for the caller.
ChatMessage permission_request_message(json::Value const& request);

// The PendingPermission made from a PendingQuestion that is a Codex MCP-tool approval, else nothing.
std::optional<json::Value> codex_approval_request(json::Value const& elicitation);

}  // namespace palvenor::agent
