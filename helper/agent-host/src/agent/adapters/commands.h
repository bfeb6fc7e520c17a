#pragma once
// Each brand's adapter command and environment: the npm adapters of Claude and Codex (installed copy,
// search path or npx at an exact version), Cursor's and Grok Build's own programs in their ACP mode,
// and the Antigravity server; a configured path always comes first and never falls back.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "platform/process.h"

namespace palvenor::agent {

struct AdapterCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool operator==(AdapterCommand const&) const = default;
};

enum class Pinned { No, Yes };

inline constexpr std::string_view kCodexPackage = "@agentclientprotocol/codex-acp@2.8.0";
inline constexpr std::string_view kClaudePackage = "@agentclientprotocol/claude-agent-acp";

// "@agentclientprotocol/codex-acp@2.8.0" for codex, else the Claude package at `version`.
std::string adapter_package(std::string_view brand, std::string_view version);

// A configured program: an absolute path or a bare program name, found and executable. A relative
// path counts as not found.
std::optional<std::filesystem::path> configured_program(std::string_view configured);

std::expected<AdapterCommand, Error> adapter_command(std::string_view brand, std::string_view configured,
                                                     std::string_view claude_version, Pinned pinned,
                                                     std::filesystem::path const& home);
std::expected<AdapterCommand, Error> cursor_command(std::string_view configured, AgentSpec const& spec);
std::expected<AdapterCommand, Error> grok_command(std::string_view configured, AgentSpec const& spec);
std::expected<AdapterCommand, Error> antigravity_command(std::string_view configured,
                                                         std::filesystem::path const& home);

// Whether the brand's program can be found now, without installing anything (npx does not count).
bool adapter_present(AgentState& state, std::string_view brand, std::string_view configured);

GrokStamp grok_signin_stamp();

// What a start needs: the process to spawn, the Grok stamp and the Claude version it runs.
struct LaunchPlan {
    AdapterCommand command;
    platform::ProcessOptions options;
    GrokStamp grok_stamp;
    std::string claude_version;
};
std::expected<LaunchPlan, Error> prepare_launch(AgentState& state, AgentSpec const& key);

}  // namespace palvenor::agent
