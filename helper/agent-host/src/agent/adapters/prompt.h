#pragma once
// A chat's prompt to its resident adapter, and the one repair the host makes on its own: when the
// Claude adapter is too old for the chat's model, pin the newest published adapter, restart it, reopen
// the session and try once more.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// The installed and the required Claude Code version of the adapter's "too old" message.
std::optional<std::pair<std::string, std::string>> parse_model_too_new(std::string_view text);

// Makes sure the adapter of the session's spec runs and holds the session, then sends the prompt
// (no time limit).
Task<std::expected<json::Value, Error>> send_prompt(AgentState& state, std::string session_id, std::string text);

// The session's prompt with the session kept in order around it: a changed spec recorded, busy while
// it runs, idle sessions parked after it; a too-old Claude adapter upgraded once.
Task<std::expected<json::Value, Error>> prompt_with_adapter_upgrade(AgentState& state, std::string session_id,
                                                                    std::string text,
                                                                    std::optional<AgentSpec> spec);

}  // namespace palvenor::agent
