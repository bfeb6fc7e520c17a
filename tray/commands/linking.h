#pragma once
// Linking and unlinking a coding tool from the window: "tool_link" prepares the tool on the blocking
// pool and sends each stage of the preparation to the page as "agents://link"; "tool_unlink" clears
// the mark only.
#include <filesystem>

#include "helper/src/home/config.h"
#include "tray/core/page_command.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kLinkEvent[] = "agents://link";

// The configuration a preparation runs with: the first personal workspace's, else an empty one.
helper::Config link_config(std::filesystem::path const& home);

// null, or the failure object {code, message}.
Task<PageAnswer> tool_link_command(App& app, PageArgs args);
PageAnswer tool_unlink_command(App& app, PageArgs const& args);

}  // namespace palvenor::tray
