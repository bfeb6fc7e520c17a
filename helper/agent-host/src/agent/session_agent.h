#pragma once
// What a session asks of its coding agent, by the session's stable id (the first ACP session id its
// adapter gave). The agent layer's `AgentState` implements it over the resident adapters; every
// session of one host holds the same object. Tests put a stand-in over a real connection.
#include <expected>
#include <optional>
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/brands.h"
#include "platform/json.h"

namespace palvenor::agent {

class SessionAgent {
public:
    virtual ~SessionAgent() = default;
    // Runs one prompt (no time limit); the adapter's result or the error text.
    virtual Task<std::expected<json::Value, Error>> prompt(std::string session_id, std::string text,
                                                           AgentSpec spec) = 0;
    // Sends "_session/steering" with the text into the running prompt.
    virtual Task<std::expected<json::Value, Error>> steer(std::string session_id, std::string text) = 0;
    // Sends "session/cancel" for the session, then for its running subagent sessions.
    virtual Task<std::expected<void, Error>> cancel(std::string session_id) = 0;
    // Answers an open permission request: the option, or "cancelled" without one.
    virtual Task<std::expected<void, Error>> answer_permission(std::string session_id, std::string request_id,
                                                               std::optional<std::string> option_id) = 0;
    // Answers an open form question with {"action", "content"}.
    virtual Task<std::expected<void, Error>> answer_question(std::string session_id, std::string request_id,
                                                             json::Value reply) = 0;
    // Switches the session's mode: the adapter's result, {} when only recorded, or the error text.
    virtual Task<std::expected<json::Value, Error>> set_mode(std::string session_id, std::string mode_id) = 0;
    // Drops the session from the tables and closes it in its adapter; an unknown id is no error.
    virtual Task<void> close_session(std::string session_id) = 0;
    // Whether the session table still holds the session (a parked one counts).
    virtual Task<bool> holds_session(std::string session_id) = 0;
};

}  // namespace palvenor::agent
