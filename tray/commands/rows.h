#pragma once
// The row of one paired workspace in the app state's `workspaces`: its configuration, its status file
// with whether a helper keeps it current now (`live`), and whether this process runs its runner.
#include <cstdint>
#include <optional>

#include "helper/src/home/home.h"
#include "platform/json.h"
#include "tray/core/state.h"

namespace palvenor::tray {

// The row for the workspace: its "status.json" as it stands (read again when it changed) and the
// runner table; while a runner of this process has not yet written its first status, the status that
// runner begins with ("starting", live).
json::Value workspace_row(AppState& state, helper::WorkspaceDir const& folder, helper::Config const& config);
// The same against the given wall-clock time in Unix seconds (none: before 1970).
json::Value workspace_row_at(AppState& state, helper::WorkspaceDir const& folder, helper::Config const& config,
                             std::optional<std::uint64_t> now);

}  // namespace palvenor::tray
