#pragma once
// The network shares this computer has mounted (cifs, smb3 and nfs entries of the mount table).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace palvenor::helper {

struct Mount {
    std::string server;
    std::string share;
    std::string path;
    auto operator<=>(Mount const&) const = default;
};

json::Value mount_json(Mount const& mount);

constexpr std::size_t kMaxMounts = 50;

// Sorted, without repeats, at most 50. Never fails.
std::vector<Mount> network_mounts();
// The same from a given mount table (tests read a fixture).
std::vector<Mount> network_mounts_from(std::filesystem::path const& mountinfo);

// "local\tremote" lines of the mounted shares of a mountinfo text.
std::string mount_lines_from_mountinfo(std::string const& mountinfo);
std::vector<Mount> parse_mount_lines(std::string const& text);
std::optional<std::pair<std::string, std::string>> parse_remote_name(std::string const& text);

}  // namespace palvenor::helper
