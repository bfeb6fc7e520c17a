#pragma once
// A session agent that answers every operation at once with success (an empty object where a result is
// due); tests derive from it and override what they watch.
#include "helper/agent-host/src/agent/session_agent.h"

namespace palvenor::test {

struct StubSessionAgent : agent::SessionAgent {
    agent::Task<std::expected<json::Value, Error>> prompt(std::string, std::string, agent::AgentSpec) override {
        co_return json::Value::object();
    }
    agent::Task<std::expected<json::Value, Error>> steer(std::string, std::string) override {
        co_return json::Value::object();
    }
    agent::Task<std::expected<void, Error>> cancel(std::string) override {
        co_return std::expected<void, Error>{};
    }
    agent::Task<std::expected<void, Error>> answer_permission(std::string, std::string,
                                                              std::optional<std::string>) override {
        co_return std::expected<void, Error>{};
    }
    agent::Task<std::expected<void, Error>> answer_question(std::string, std::string, json::Value) override {
        co_return std::expected<void, Error>{};
    }
    agent::Task<std::expected<json::Value, Error>> set_mode(std::string, std::string) override {
        co_return json::Value::object();
    }
    agent::Task<void> close_session(std::string) override { co_return; }
    agent::Task<bool> holds_session(std::string) override { co_return true; }
};

}  // namespace palvenor::test
