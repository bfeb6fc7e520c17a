#pragma once
// Opening pages and folders from the window, and adding an app: "open_page" opens the approval page of
// the pairing under way, this computer's page among the workspace's helpers or the workspace's helper
// settings in the browser; "reveal" shows the helper's log in its folder or opens a workspace's actions
// folder (made when missing; a setting that names a file is answered, never opened); "app_add" adds a
// program to the apps this computer offers. Failure texts pass unchanged.
#include <optional>
#include <string>

#include "tray/core/page_command.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kNoPageYet[] = "There is no page to open yet.";
// "reveal" of a workspace whose actions folder setting names something that is not a folder (a file).
inline constexpr char kActionsNotAFolder[] = "The actions folder setting names {}, which is not a folder.";

// The address "open_page" opens for `page` ("approve", "helper", anything else the workspace's helper
// settings), or the failure text.
std::expected<std::string, std::string> page_address(AppState& state, std::string const& page,
                                                     std::optional<std::string> const& workspace);

PageAnswer open_page_command(App& app, PageArgs const& args);
PageAnswer reveal_command(App& app, PageArgs const& args);
PageAnswer app_add_command(App& app, PageArgs const& args);

}  // namespace palvenor::tray
