#pragma once
// What the agent host asks of the helper that runs it: this computer's and this workspace's settings
// and the few secrets it keeps between runs. The helper implements it; the agent host holds it shared.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/awake.h"
#include "platform/error.h"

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

// Host jobs, presence and keep-awake: the owner's "linked" switches of the coding tools.
struct LinkedTools {
    bool claude = false;
    bool codex = false;
    bool antigravity = false;
    bool cursor = false;
    bool grok = false;
    bool operator==(LinkedTools const&) const = default;
};

// The settings the helper hands over, built anew on every call.
struct HostSettings {
    std::string workspace;
    // The merged program paths: the local agents file wins; a workspace path only fills an empty one.
    Programs programs;
    // Host jobs, presence and keep-awake:
    std::string helper_id;  // the id the workspace gave this computer's helper; empty: none
    LinkedTools linked;
    bool keep_awake = false;  // the workspace's "keep_awake" agent setting
    std::vector<std::filesystem::path> clone_roots;
    // The host's start and its capacity report:
    std::uint32_t task_limit = 0;
    // The owner's limit on the permission level the workspace may grant here (the agents file's
    // "permission_ceiling": "ask", "accept_edits" or "autonomous"; absent or other: "accept_edits").
    std::string permission_ceiling = "accept_edits";
    // The name agent tokens minted here are given.
    std::string app = "Palvenor Helper";
};

class HelperServices {
public:
    virtual ~HelperServices() = default;
    // The workspace's Gemini API key, when one is saved.
    virtual std::optional<std::string> workspace_gemini_key() = 0;
    virtual HostSettings host_settings() = 0;

    // Host jobs, presence and keep-awake. The defaults answer "none" where the helper keeps the
    // answer, and follow the settings where the answer is a rule over them.
    // The token of "agent-tokens.json" under "{workspace} {agent id}".
    virtual std::optional<std::string> agent_token(std::string const& workspace, std::string const& agent_id) {
        (void)workspace;
        (void)agent_id;
        return std::nullopt;
    }
    // Saves the agent's token for the workspace, replacing one saved before; the error is for people
    // and never holds the token.
    virtual std::expected<void, Error> store_agent_token(std::string const& workspace, std::string const& agent_id,
                                                         std::string const& token) {
        (void)workspace;
        (void)agent_id;
        (void)token;
        return fail("this computer keeps no agent tokens");
    }
    // Forgets the agent's saved token, if any.
    virtual void forget_agent_token(std::string const& workspace, std::string const& agent_id) {
        (void)workspace;
        (void)agent_id;
    }
    // A process-wide keep-awake hold while the "keep_awake" setting is on; none otherwise. `run` takes
    // the power request's calls off the caller's thread.
    virtual std::optional<KeepAwakeHold> awake_hold(AwakeRunner run) {
        if (!host_settings().keep_awake) return std::nullopt;
        return keep_awake_hold(keep_awake(), true, std::move(run));
    }
    // Whether a keep-awake guard is held now.
    virtual bool awake_holding() { return keep_awake_status(keep_awake()).guard_held; }
    // The workspace's name for this computer, else the computer's own name.
    virtual std::string machine_name() { return {}; }
    // The pairing's storage-root overrides (root name to local folder).
    virtual std::map<std::string, std::string> root_overrides() { return {}; }
    // The agent tasks running on this computer for the helper's other workspaces.
    virtual std::uint32_t tasks_elsewhere() { return 0; }
};

}  // namespace palvenor::agent
