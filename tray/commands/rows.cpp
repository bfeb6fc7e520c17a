/*
 * Builds the JSON row the page shows for a paired workspace. The status read through the app state
 * is copied, marked with whether it is live at the given time, and replaced when a runner is just
 * starting here; the configuration and the runner table fill in the rest.
 */
#include "tray/commands/rows.h"

#include "helper/src/home/live_status.h"
#include "helper/src/link/runner_set.h"
#include "platform/text.h"
#include "tray/core/tray_view.h"

namespace palvenor::tray {

json::Value workspace_row(AppState& state, helper::WorkspaceDir const& folder, helper::Config const& config) {
    return workspace_row_at(state, folder, config, helper::system_seconds());
}

json::Value workspace_row_at(AppState& state, helper::WorkspaceDir const& folder, helper::Config const& config,
                             std::optional<std::uint64_t> now) {
    json::Value status = nullptr;
    auto const read = state.statuses.read(folder.dir);
    bool live = false;
    if (read->status) {
        // A status that is not an object becomes an empty one, so that "live" can be set on it;
        // the copy leaves the read value as it was.
        status = read->value.is_object() ? read->value : json::Value::object();
        live = helper::status_is_live_at(*read->status, now);
        status["live"] = live;
    }
    // Until a runner of this process that has just started writes its first status: what that status
    // will say.
    if (starting_here(state, folder.dir, read->status, live)) status = json::Value{{"state", "starting"}, {"message", ""}, {"live", true}};
    json::Value row = json::Value::object();
    row["id"] = helper::workspace_key(folder);
    row["workspace"] = config.workspace;
    row["name"] = config.name;
    row["mode"] = config.mode;
    row["status"] = std::move(status);
    // Separate from "live": a status kept current by another process gives live true and hosting
    // false.
    row["hosting"] = state.run ? helper::runner_is_active(*state.run, folder.dir) : false;
    row["actions_folder"] = text::decode_utf8_lossy(helper::actions_folder(folder, config).string());
    return row;
}

}  // namespace palvenor::tray
