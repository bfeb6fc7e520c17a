#pragma once
// The session's operations that reach its coding agent. Each takes the session's lock only for the
// copy or change it makes, never across a wait.
#include <expected>
#include <optional>
#include <string>

#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {

// Asks the agent to cancel the running prompt.
Task<std::expected<void, std::string>> session_cancel(AgentSession& session);
// Takes the session's binding and, when there was one, closes that agent session in its adapter.
Task<void> session_close_agent_session(AgentSession& session);
// Answers an open permission request with the option, or "cancelled" without one.
Task<std::expected<void, std::string>> session_answer_permission(AgentSession& session, std::string request_id,
                                                                 std::optional<std::string> option_id);
// Answers an open question with {"action", "content"}.
Task<std::expected<void, std::string>> session_answer_question(AgentSession& session, std::string request_id,
                                                               json::Value reply);

}  // namespace palvenor::agent
