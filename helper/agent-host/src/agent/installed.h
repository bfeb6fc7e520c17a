#pragma once
// Where the agent host's own installs of coding-tool parts live under its home, whether they are
// finished (the marker ".installed" is written last), their expected sizes, and where they are
// downloaded from: the npm adapters, the Node.js runtime and the Antigravity agent server. Lookups
// only: nothing here installs or downloads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvenor::agent {

// "<folder>/.installed".
std::filesystem::path installed_marker(std::filesystem::path const& folder);
// A directory entry that is neither a folder nor a link.
bool is_plain_file(std::filesystem::path const& path);

// "acp-adapters/<brand>-<version>": the version after the package's last "@" with every character
// but an ASCII letter, a digit, "." and "-" made "_" ("latest" without an "@").
std::filesystem::path adapter_install_dir(std::filesystem::path const& home, std::string_view brand,
                                          std::string_view package);
// "codex-acp" for codex, "claude-agent-acp" for every other brand.
std::string adapter_bin_name(std::string_view brand);
// The adapter's command in an adapter folder: node_modules/.bin/<program>, else <program>.cmd (npm's
// links to the packages' launchers, followed).
std::optional<std::filesystem::path> adapter_command_in(std::filesystem::path const& folder, std::string_view brand);
// The launcher of a finished npm adapter install (its marker written).
std::optional<std::filesystem::path> installed_adapter_bin(std::filesystem::path const& home, std::string_view brand,
                                                           std::string_view package);
// The expected install size in bytes: 123,731,968 for codex, 255,852,544 for every other brand.
std::uint64_t adapter_download_size(std::string_view brand);
// The sizes of every file under `folder` (links and what they lead to not counted, folders that
// cannot be read skipped), after at most `max_entries` entries.
std::uint64_t folder_size(std::filesystem::path const& folder, std::size_t max_entries = 60000);

// One build of the Antigravity agent server: the platform it is for ("linux-x86_64"), its address
// and the SHA-256 it must have (64 hexadecimal digits).
struct AgyRelease {
    std::string platform;
    std::string url;
    std::string sha256;
};

struct ToolSources {
    std::string node_dist;               // the Node.js distribution's "/dist" address; empty: none
    std::vector<AgyRelease> antigravity;  // the release table
};

inline constexpr std::string_view kToolSourcesFile = "tool-sources.json";
// The built-in sources: nodejs.org's distribution, and the one Antigravity build Google publishes
// (for windows-x86_64).
ToolSources builtin_tool_sources();
// The built-in sources with what "tool-sources.json" in the home sets: "node_dist" (an address, or ""
// for none) and "antigravity" (platform key to {"url", "sha256"}). An address counts only over https,
// or over http to this computer (127.0.0.1, localhost, [::1]); any other value is ignored.
ToolSources tool_sources(std::filesystem::path const& home);
bool usable_download_address(std::string_view url);

inline constexpr std::string_view kNodeVersion = "24.22.2";

struct NodeBuild {
    std::string platform;            // "linux-x64", "linux-arm64"
    std::uint64_t download_size = 0;  // expected, for people: 37,748,736 (36 MiB)
};
// The build for this computer; none where Node.js offers none.
std::optional<NodeBuild> node_platform();
std::optional<std::uint64_t> node_download_size();
// "node-v24.22.2-linux-x64.tar.xz".
std::string node_archive_name(std::string_view platform);
// "{base}/v24.22.2/node-v24.22.2-{platform}.tar.xz" and its release folder's "SHASUMS256.txt";
// none without a build or a base.
std::optional<std::string> node_download_url(ToolSources const& sources);
std::optional<std::string> node_checksums_url(ToolSources const& sources);
// "<home>/node-runtime/v24.22.2".
std::filesystem::path node_runtime_root(std::filesystem::path const& home);
// The archive's own top folder inside the root: "node-v24.22.2-{platform}".
std::filesystem::path node_runtime_dir(std::filesystem::path const& home, std::string_view platform);
std::filesystem::path node_installed_marker(std::filesystem::path const& root);
// The folder of the finished Node.js runtime install, the one holding "bin/node".
std::optional<std::filesystem::path> installed_node(std::filesystem::path const& home);

inline constexpr std::string_view kAgyServerVersion = "1.2.1";
inline constexpr std::string_view kAgyServerProgram = "agy_acp_server";
// "{system}-{arch}" of this computer, as the release table names platforms ("linux-x86_64").
std::string agy_platform_key();
// This computer's entry of the table, when it has one with a usable address and a pinned digest.
std::optional<AgyRelease> agy_release(ToolSources const& sources);
std::optional<std::string> agy_download_url(ToolSources const& sources);
// "<home>/agy-acp-server/1.2.1".
std::filesystem::path agy_install_dir(std::filesystem::path const& home);
// The finished Antigravity agent server: "agy-acp-server/1.2.1/agy_acp_server".
std::optional<std::filesystem::path> installed_agy_server(std::filesystem::path const& home);

}  // namespace palvenor::agent
