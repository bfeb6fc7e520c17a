#pragma once
// A turn follows an agent's subagents in two forms: child sessions announced over ACP (their
// notifications go to the subagent router) and Claude Code's own "Task"/"Agent" tool calls, whose
// description and totals become the facts ("sub") of the tool entry that stands for the subagent.
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "helper/agent-host/src/subagents.h"
#include "platform/json.h"

namespace palvenor::agent {

// Whether a "session/update" params object belongs to a subagent: a non-empty "childSessionId", or an
// update of kind "subagent_update" or "session_message".
bool is_subagent_notification(json::Value const& params);

// The facts that a Claude Code subagent tool call reports: for a "tool_call" named "Task" or "Agent",
// its "type" and "model" (always given, possibly empty); for any "tool_call_update", the totals of its
// tool response ("tokens", "tools", "ms", then "model"), given only when there are some.
std::optional<std::pair<std::string, json::Value>> claude_subagent_facts(json::Value const& update);

// Records a followed subagent's run time once: `tool_id` is "sub:" and a child the tracker follows;
// a negative time, or one already recorded, changes nothing.
void set_subagent_duration(SubagentTracker& tracker, std::string_view tool_id, std::int64_t ms);

// A copy of the facts of the subagent that `tool_id` names, or nothing.
std::optional<json::Value> subagent_facts(SubagentTracker const& tracker, std::string_view tool_id);

// The tool entries that carry a "sub" key, whatever its value, in list order.
std::vector<json::Value const*> subagent_tool_items(std::vector<json::Value> const& items);

}  // namespace palvenor::agent
