#pragma once
// The tray app's own settings, "app.json" in the helper home: one JSON object whose key "paused" stops
// the tray app from keeping runners going. Keys the app does not know survive every write.
#include <expected>
#include <filesystem>

#include "platform/error.h"

#include "platform/json.h"
#include "tray/core/state.h"

namespace palvenor::tray {

inline constexpr char kAppSettingsFile[] = "app.json";

// The object in "app.json"; the empty object when the file is missing, unreadable, not JSON (a
// byte-order mark included) or not an object.
json::Value load_app_settings(std::filesystem::path const& home);
// Whether the settings say paused: only the JSON value true does.
bool settings_paused(json::Value const& settings);
// Sets "paused" (in its place, or last), keeping every other key, and writes the object compact through
// a temporary file and a rename, so a reader meanwhile finds the old file or the new one whole. A
// failed write leaves the old file as it was and answers the file system's text.
std::expected<void, Error> save_paused(AppState const& state, bool paused);
// Starts the runners unless "app.json" says paused.
void start_unless_paused(AppState& state);
// Writes `paused`, then stops every runner (true) or starts them unless the file says paused (false).
// A write that fails touches no runner and answers the write's failure.
std::expected<void, Error> apply_paused(AppState& state, bool paused);

}  // namespace palvenor::tray
