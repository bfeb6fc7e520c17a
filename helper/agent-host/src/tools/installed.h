#pragma once
// Where the agent host's own installs of coding-tool parts live under its home, and whether they are
// finished (the marker ".installed" is written last): the npm adapters, the Node.js runtime and the
// Antigravity agent server. Lookups only: nothing here installs or downloads.
#include <filesystem>
#include <optional>
#include <string_view>

namespace palvenor::agent {

// "acp-adapters/<brand>-<version>", the version after the package's last "@" ("latest" without one).
std::filesystem::path adapter_install_dir(std::filesystem::path const& home, std::string_view brand,
                                          std::string_view package);
// The launcher of a finished npm adapter install: node_modules/.bin/codex-acp (codex) or
// claude-agent-acp (every other brand).
std::optional<std::filesystem::path> installed_adapter_bin(std::filesystem::path const& home, std::string_view brand,
                                                           std::string_view package);

inline constexpr std::string_view kNodeVersion = "24.22.2";
// The folder of the finished Node.js runtime install, the one holding "bin/node".
std::optional<std::filesystem::path> installed_node(std::filesystem::path const& home);

inline constexpr std::string_view kAgyServerVersion = "1.2.1";
// The finished Antigravity agent server: "agy-acp-server/1.2.1/agy_acp_server".
std::optional<std::filesystem::path> installed_agy_server(std::filesystem::path const& home);

}  // namespace palvenor::agent
