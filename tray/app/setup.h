#pragma once
// The set-up hook of the tray app (window, tray, folder picker, link scheme, the start's own link,
// runners), later starts of the program, and "palvenor-helper:" links.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kLinkScheme[] = "palvenor-helper";
inline constexpr char kWorkspaceEvent[] = "helper://workspace";
inline constexpr char kPickerTitle[] = "Choose a working folder";

// The link a start's argument list opens: exactly the program and one address of our scheme (its
// scheme compared without regard to case).
std::optional<std::string> opened_link(std::vector<std::string> const& argv);

// Creates the window (shown or hidden), the tray, the folder picker, claims the link scheme, handles
// the start's own link and starts the runners unless paused.
std::expected<void, Error> setup_app(App& app, bool visible, std::vector<std::string> const& argv);
// A later start of the program: its link, or else the window to the front.
void on_second_instance(App& app, std::vector<std::string> const& argv, std::string const& cwd);
// One link: the window first; a paired workspace goes to the page, another one waits as the pending link.
void handle_deep_link(App& app, std::string_view link);
// Asks the person for a folder ("" starts where the system likes); nothing when cancelled.
std::optional<std::string> folder_picker(App& app, std::string const& start);

}  // namespace palvenor::tray
