#pragma once
// Moves an old helper home, whose "config.json" held one pairing beside the computer's settings,
// into the current layout: the pairing in its own workspace folder, the settings alone in the home.
#include <expected>
#include <filesystem>

#include "platform/error.h"

namespace palvenor::helper {

inline constexpr char kMigrateFailed[] = "Could not move this helper's pairing to its workspace's folder: {}";

// Does nothing on a home in the current layout. Logs and prints nothing itself.
std::expected<void, Error> migrate_layout(std::filesystem::path const& home);

}  // namespace palvenor::helper
