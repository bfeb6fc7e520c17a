#pragma once
// The tray app's own settings, "app.json" in the helper home: one JSON object whose key "paused" stops
// the tray app from keeping runners going. Keys the app does not know survive every write.
#include <chrono>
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
// The longest wait of a resume for the runners the pause stopped to end; a runner that takes longer
// is started by a later pass of the tray thread once it has ended.
inline constexpr std::chrono::milliseconds kResumeWait{10'000};

// Pausing writes `paused` true, then tells every runner to stop (their long polls and waits end at
// once); a write that fails touches no runner. Resuming waits for the runners told to stop to end
// (at most kResumeWait), starts the runners, then writes `paused` false; a write that fails stops them
// again. The failure answered is the write's. One change at a time: a second waits for the first.
// Blocks: not for the thread of the window and the tray.
std::expected<void, Error> apply_paused(AppState& state, bool paused);
// apply_paused with the opposite of what the file says now; answers whether it paused.
std::expected<bool, Error> toggle_paused(AppState& state);

}  // namespace palvenor::tray
