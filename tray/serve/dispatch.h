#pragma once
// The page's 26 commands and what the shell does with every call and close request of the window:
// the access check, then the dispatch of the commands (tray/core/page_command.h). Closing the window
// only hides it.
#include <string_view>
#include <vector>

#include "tray/core/page_command.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// The 26 commands. "update_check" and "update_restart" run the app's hooks (App::hooks).
std::vector<PageCommand> const& page_commands();

// What the shell does with every call of a page: the access check ("Command {name} not allowed by
// ACL", before any dispatch), then the dispatch of page_commands(), else "Command {name} not found".
void serve_page_call(App& app, PageCall call);

// The shell refuses every close request of a window and calls this: the window "main" is hidden (a
// failure to hide is ignored); the app goes on.
void hide_on_close(App& app, std::string_view window);

}  // namespace palvenor::tray
