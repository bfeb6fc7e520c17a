#pragma once
// The tray icon: its picture, the menu built whole from a view, the view applied to the tray, and the
// menu's clicks (open, pause or resume, updates, start at login, quit).
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "tray/core/tray_view.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kTrayId[] = "palvenor-helper-tray";

// The tray's picture: a 512 x 512 RGBA PNG of the program.
std::string_view tray_png();
// The menu of a view, top to bottom.
TrayMenu tray_menu(TrayView const& view);
// "Palvenor Helper: {headline}".
std::string tray_tooltip(TrayView const& view);
// Creates the tray from a first view and starts the tray thread (never joined), with the app's options.
std::expected<void, Error> build_tray(App& app);
// A fresh view with the app's options: the service value is the one the tray thread keeps.
TrayView current_tray_view(App& app);
// Stops the tray thread and waits for its pass to end (tests: before the app they built goes away).
void stop_tray_thread();
// Replaces the tray's menu and tooltip; failures are passed over in silence.
void apply_view_to_tray(DesktopShell& shell, TrayView const& view);
// A fresh view, applied.
void tray_refresh(App& app);
// The handler of the menu's clicks. Pause and Resume run on the runtime's pool, which refreshes the
// tray once they are done.
void on_tray_menu(App& app, std::string const& id);

}  // namespace palvenor::tray
