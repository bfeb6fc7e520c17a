#pragma once
// Unpairing and renaming this computer from the window. "unpair" removes the background service
// first when this is the last shared pairing and a service is installed, stops the workspace's runner,
// clears a pairing view of that workspace, forgets the pairing (telling the workspace) and turns start
// at login off once no personal pairing is left. "helper_rename" sends the new name and keeps the one
// the workspace answers.
#include <functional>

#include "tray/core/page_command.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// Whether the background service is installed (the service manager asked, unless a test says).
std::function<bool()>& service_installed_check();

Task<PageAnswer> unpair_command(App& app, PageArgs args);
Task<PageAnswer> helper_rename_command(App& app, PageArgs args);

}  // namespace palvenor::tray
