#pragma once
// The two records that carry a turn outside: its live status (what it does, the model, tokens, cost,
// the plan's progress, whether it waits for a person, its subagents), which the relay and the tray
// show, and the turn result a card's run receives when the model becomes known and when a run ends.
// Both are insertion-ordered JSON built from copies; nothing here waits or fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"
#include "helper/agent-host/src/turn/usage.h"
#include "platform/json.h"

namespace palvenor::agent {

// The longest compact text of a turn status, and the most subagent items it shows.
inline constexpr std::size_t kTurnStatusBytes = 3000;
inline constexpr std::size_t kTurnStatusSubagents = 8;

// What a turn status is built from, gathered by its callers.
struct TurnStatusInput {
    std::vector<json::Value> tools;  // the run's tool entries, in message order
    TurnUsage usage;
    std::string billing;
    std::string model;   // the session's model setting
    std::string effort;  // the session's effort setting
    std::optional<std::string> waiting;  // "permission" or "ask"
    std::int64_t since = 0;              // Unix milliseconds
    std::int64_t last_at = 0;
    std::optional<json::Value> plan;     // the current message's non-empty plan
};

// The turn status: since, last_at, doing, model, effort, tokens, billing, then context, cost_usd, plan
// and waiting where they apply, and subagents last; subagent items are dropped from the end while the
// compact text is longer than 3000 bytes.
json::Value turn_record_json(TurnStatusInput const& input);

// The full turn result of a run (the caller holds the turn lock).
json::Value build_turn_result(TurnState const& state, std::string_view agent_id, std::string_view kickoff_id,
                              std::string_view thread_text, std::string_view model_setting, bool ended);
// The short form sent when the model becomes known: agent_id, kickoff_id, turn, model, billing,
// ended (false). `model` is already resolved and cut.
json::Value short_turn_result(std::string_view agent_id, std::string_view kickoff_id, std::string_view thread_text,
                              std::int64_t started_ms, std::string_view model, std::string_view billing);

// Whether a chat item is an agent's approval or question still open.
bool is_pending_approval(ChatMessage const& message);
// What the newest open ask that is not being sent waits for: "permission", "ask" or nothing.
std::optional<std::string> turn_waiting_kind(std::vector<ChatMessage> const& messages);

// The live record of the turn for the relay; nothing while the session is not busy.
Task<std::optional<json::Value>> turn_tools_plan_json(TurnHandle turn);

}  // namespace palvenor::agent
