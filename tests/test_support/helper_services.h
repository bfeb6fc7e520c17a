/*
 * Answers the helper's service calls from plain public fields, which a test fills before or
 * between calls. Saving or forgetting a token changes the same map that lookups read, so a stored
 * token is found by the next lookup. Nothing here locks, so a test that changes fields while
 * another thread calls in must order the two itself.
 */
#pragma once
// The helper's services as a test sets them: settings, agent tokens, root overrides, machine name.
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "helper/agent-host/src/base/helper_services.h"

namespace palvenor::test {

struct FakeHelperServices : agent::HelperServices {
    agent::HostSettings settings;
    std::map<std::string, std::string> tokens;  // "{workspace} {agent id}" -> token
    std::map<std::string, std::string> overrides;
    std::string machine;
    std::optional<std::string> gemini_key;

    std::optional<std::string> workspace_gemini_key() override { return gemini_key; }
    agent::HostSettings host_settings() override { return settings; }
    std::optional<std::string> agent_token(std::string const& workspace, std::string const& agent_id) override {
        // The key must be joined as in the store and forget calls: "ws1" and "a7" give "ws1 a7".
        // An absent key answers nullopt, a stored empty token an empty string.
        auto it = tokens.find(workspace + " " + agent_id);
        if (it == tokens.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> store_error;  // set: saving a token fails with it
    std::expected<void, Error> store_agent_token(std::string const& workspace, std::string const& agent_id,
                                                 std::string const& token) override {
        // Checked before the map is touched, so a failed save keeps the earlier token.
        if (store_error) return std::unexpected(Error{*store_error});
        tokens[workspace + " " + agent_id] = token;
        return {};
    }
    void forget_agent_token(std::string const& workspace, std::string const& agent_id) override {
        tokens.erase(workspace + " " + agent_id);
    }
    std::string machine_name() override { return machine; }
    std::map<std::string, std::string> root_overrides() override { return overrides; }
};

}  // namespace palvenor::test
