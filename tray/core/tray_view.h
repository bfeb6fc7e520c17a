#pragma once
// What the tray shows, computed whole and compared field by field: a view that equals the one last
// applied is never applied again.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/home/status.h"
#include "platform/json.h"

namespace palvenor::tray {

// The menu's update item.
struct TrayAction {
    std::string id;      // "update_check" or "update_restart"; also the item's id
    std::string label;
    bool enabled = false;
    friend bool operator==(TrayAction const&, TrayAction const&) = default;
};

struct TrayView {
    bool paired = false;
    bool paused = false;
    bool has_service = false;
    bool autostart = false;
    std::vector<std::string> lines;   // the status lines, in display order
    std::string headline;             // the tooltip's status text
    std::string agents;               // empty when no agents run
    std::string update_line;          // empty when there is none
    std::optional<TrayAction> update_action;
    friend bool operator==(TrayView const&, TrayView const&) = default;
};

struct AppState;
class DesktopShell;

// Where a view's update part comes from: the program's own file (none: no update part) and the update
// state read for it.
struct UpdateSource {
    std::function<std::optional<std::filesystem::path>()> program;
    std::function<json::Value(std::filesystem::path const& home, std::filesystem::path const& program)> state;
};
// The program's own file and the helper's process-wide update state.
UpdateSource real_update_source();

// A fresh view of app.json, the service value the tray thread keeps, the paired workspaces with
// their status files, the update state and start at login. Never fails.
TrayView tray_view(AppState const& state, DesktopShell& shell, UpdateSource const& updates = real_update_source());
// The status line of one workspace.
std::string online_line(std::optional<helper::Status> const& status);
// Whether this process runs the workspace's runner while its status file shows no live status of this
// process (a runner just started, before its first status, over the "stopped" that the one before it
// left, or over the live status that a helper killed before it left): the app shows it starting, not
// as a helper that is not running nor as that other helper. `live`: whether `status` is live.
bool starting_here(AppState const& state, std::filesystem::path const& folder, std::optional<helper::Status> const& status,
                   bool live);
// The workspace address's host part as the status lines show it.
std::string workspace_host(std::string_view address);
// The update line and action of an update state.
void fill_update_part(TrayView& view, json::Value const& update_state);

}  // namespace palvenor::tray
