#pragma once
// What the agent host asks of the helper that runs it: this computer's and this workspace's settings
// and the few secrets it keeps between runs. The helper implements it; the agent host holds it shared.
#include <cstdint>
#include <optional>
#include <string>

namespace palvenor::agent {

// The program paths of the agents file, empty (or blank) where no path is known.
struct Programs {
    std::string claude_code;
    std::string codex_cli;
    std::string cursor_cli;
    std::string grok_cli;
    std::string claude_acp;
    std::string codex_acp;
    std::string antigravity_acp;
    bool operator==(Programs const&) const = default;
};

// The settings the helper hands over, built anew on every call.
struct HostSettings {
    std::string workspace;
    // The merged program paths: the local agents file wins; a workspace path only fills an empty one.
    Programs programs;
    // Added for the host's start and its capacity report.
    std::string helper_id;
    std::uint32_t task_limit = 0;
};

class HelperServices {
public:
    virtual ~HelperServices() = default;
    // The workspace's Gemini API key, when one is saved.
    virtual std::optional<std::string> workspace_gemini_key() = 0;
    virtual HostSettings host_settings() = 0;
    // Added for the host's start and its capacity report; the helper's services answer them.
    // This computer's name as the pairing shows it.
    virtual std::string machine_name() { return {}; }
    // The agent tasks running on this computer for the helper's other workspaces.
    virtual std::uint32_t tasks_elsewhere() { return 0; }
};

}  // namespace palvenor::agent
