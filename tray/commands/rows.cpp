#include "tray/commands/rows.h"

#include "helper/src/home/live_status.h"
#include "helper/src/link/runner_set.h"
#include "platform/text.h"

namespace palvenor::tray {

json::Value workspace_row(AppState& state, helper::WorkspaceDir const& folder, helper::Config const& config) {
    return workspace_row_at(state, folder, config, helper::system_seconds());
}

json::Value workspace_row_at(AppState& state, helper::WorkspaceDir const& folder, helper::Config const& config,
                             std::optional<std::uint64_t> now) {
    json::Value status = nullptr;
    auto const read = state.statuses.read(folder.dir);
    if (read->status) {
        status = read->value.is_object() ? read->value : json::Value::object();
        status["live"] = helper::status_is_live_at(*read->status, now);
    }
    json::Value row = json::Value::object();
    row["id"] = helper::workspace_key(folder);
    row["workspace"] = config.workspace;
    row["name"] = config.name;
    row["mode"] = config.mode;
    row["status"] = std::move(status);
    row["hosting"] = state.run ? helper::runner_is_active(*state.run, folder.dir) : false;
    row["actions_folder"] = text::decode_utf8_lossy(helper::actions_folder(folder, config).string());
    return row;
}

}  // namespace palvenor::tray
