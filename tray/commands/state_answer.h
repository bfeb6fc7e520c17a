#pragma once
// The page's state answer, "app_state": every paired workspace's row, the apps hidden and added here,
// the computer's name and the program's version, the update state, the pause setting, the service,
// the pairing under way, start at login, whether the program sits where it cannot be set up, the deep
// link waiting for a pairing and the desktop app's last workspace. Built afresh from the files on
// every call; it writes nothing and never fails.
#include "platform/json.h"
#include "tray/core/page_command.h"
#include "tray/core/tray_view.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// The answer, its fourteen keys in their order. `updates` gives the program's own file and its update
// state (none: `update` is null).
json::Value app_state(App& app, UpdateSource const& updates = real_update_source());

PageAnswer app_state_command(App& app, PageArgs const& args);

}  // namespace palvenor::tray
