#pragma once
// What a session asks of its coding agent, by the session's ACP session id. The agent layer implements
// it over the resident adapters; tests put a stand-in over a real connection.
#include <expected>
#include <optional>
#include <string>

#include "helper/agent-host/src/agent/runtime.h"
#include "platform/json.h"

namespace palvenor::agent {

class SessionAgent {
public:
    virtual ~SessionAgent() = default;
    // Sends "session/cancel" for the running prompt.
    virtual Task<std::expected<void, std::string>> cancel(std::string session_id) = 0;
    // Answers an open permission request: the option, or "cancelled" without one.
    virtual Task<std::expected<void, std::string>> answer_permission(std::string session_id, std::string request_id,
                                                                     std::optional<std::string> option_id) = 0;
    // Answers an open form question with {"action", "content"}.
    virtual Task<std::expected<void, std::string>> answer_question(std::string session_id, std::string request_id,
                                                                   json::Value reply) = 0;
    // Closes the agent session in its adapter.
    virtual Task<std::expected<void, std::string>> close_session(std::string session_id) = 0;
    // Whether the adapter's runtime still holds the agent session.
    virtual Task<bool> holds_session(std::string session_id) = 0;
};

}  // namespace palvenor::agent
