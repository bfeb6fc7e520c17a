#pragma once
// "Run my agents here" from the window: switching it for one paired workspace (the workspace keeps
// the switch; this computer's supervisor is asked to read it again) and the list of coding tools.
#include <string>

#include "tray/core/page_command.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// The body of "agents_on" and "agents_off": picks the workspace, then reads its secret and sends the
// switch on the blocking pool. null, or the failure text.
Task<PageAnswer> set_agents(App& app, std::string workspace, bool on);

Task<PageAnswer> agents_on_command(App& app, PageArgs args);
Task<PageAnswer> agents_off_command(App& app, PageArgs args);
// The five tool rows; the empty list when the background work stops.
Task<PageAnswer> agents_tools_command(App& app, PageArgs args);

}  // namespace palvenor::tray
