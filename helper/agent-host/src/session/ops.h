#pragma once
// The session's operations that reach its coding agent. Each copies what it needs under the session's
// lock, lets it go, and only then awaits the agent; agent errors come back unchanged, as text.
#include <expected>
#include <optional>
#include <string>

#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {

// Sends one prompt with the stored brand, model and effort; no time limit of its own.
Task<std::expected<json::Value, Error>> session_prompt(AgentSession& session, std::string text);
// Steers the running prompt: the answer's "outcome" text ("" when it has none), or the error
// ("no session" for an unbound session, without asking the agent).
Task<std::expected<std::string, Error>> session_send_steering(AgentSession& session, std::string text);
// Asks the agent to cancel the running prompt; whatever it answers is dropped. The caller bounds it.
Task<void> session_cancel(AgentSession& session);
// Answers an open permission request with the option, or "cancelled" without one.
Task<std::expected<void, Error>> session_answer_permission(AgentSession& session, std::string request_id,
                                                           std::optional<std::string> option_id);
// Answers an open question with {"action", "content"}.
Task<std::expected<void, Error>> session_answer_question(AgentSession& session, std::string request_id,
                                                         json::Value reply);
// Switches the agent's mode; on success the mode becomes the current one.
Task<std::expected<void, Error>> session_set_mode(AgentSession& session, std::string mode_id);
// Stores a level of the brand table (any other text is ignored) and, for a bound session, switches
// to the brand's mode for it when that differs from the current one.
Task<std::expected<void, Error>> session_apply_permission_level(AgentSession& session, std::string level);
// A mode chosen in the workspace: one that stands for a level applies that level; any other is stored
// as the wanted mode and, for a bound session, switched to when it is not current.
Task<std::expected<void, Error>> session_apply_relay_mode(AgentSession& session, std::string mode_id);
// Takes the session's binding and, when there was one, closes that agent session in its adapter.
Task<void> session_close_agent_session(AgentSession& session);

}  // namespace palvenor::agent
