#pragma once
// The Apps tab's commands: removing an added program, putting a removed app back, the pictures of the
// app list as data addresses, and the program picker.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tray/core/page_command.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kAppPickTitle[] = "Add an app";
inline constexpr char kAppPickStart[] = "/usr/bin";

// One member per distinct hash, in byte order: its "data:image/png;base64," address, or null.
json::Value app_icons(std::filesystem::path const& home, std::vector<std::string> const& hashes);

PageAnswer app_remove_command(App& app, PageArgs const& args);
PageAnswer app_restore_command(App& app, PageArgs const& args);
PageAnswer app_icons_command(App& app, PageArgs const& args);
// Shows the picker on the blocking pool; the path, or null.
Task<PageAnswer> app_pick_command(App& app, PageArgs args);

}  // namespace palvenor::tray
