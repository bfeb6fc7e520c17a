#include "tray/core/settings.h"

#include <mutex>

#include "platform/files.h"

namespace palvenor::tray {

json::Value load_app_settings(std::filesystem::path const& home) {
    auto text = platform::read_file(home / kAppSettingsFile);
    if (!text) return json::Value::object();
    auto value = json::parse_or_discarded(*text);
    if (value.is_discarded() || !value.is_object()) return json::Value::object();
    return value;
}

bool settings_paused(json::Value const& settings) {
    auto const* paused = json::member(settings, "paused");
    return paused && paused->is_boolean() && paused->get<bool>();
}

std::expected<void, Error> save_paused(AppState const& state, bool paused) {
    auto settings = load_app_settings(state.home);
    if (!settings.is_object()) settings = json::Value::object();
    settings["paused"] = paused;
    auto const target = state.home / kAppSettingsFile;
    return platform::replace_file(target, platform::unique_temp_path(target), json::write_compact(settings));
}

void start_unless_paused(AppState& state) {
    if (settings_paused(load_app_settings(state.home))) return;
    helper::start_runners(*state.run);
}

namespace {

// One change of "paused" at a time, from the page or the tray menu.
std::mutex g_pause_change;

std::expected<void, Error> change_paused(AppState& state, bool paused) {
    if (paused) {
        TRY_VOID(save_paused(state, true));
        helper::stop_all_runners(*state.run);
        return {};
    }
    // The runners a pause stopped end at once (their long polls and waits are cut short); new ones
    // start as soon as they have, before the file says resumed, so that nothing reading the file finds
    // the app resumed with no runner. A write that fails stops them again.
    (void)helper::wait_stopped_runners_ended(*state.run, kResumeWait);
    helper::start_runners(*state.run);
    if (auto saved = save_paused(state, false); !saved) {
        helper::stop_all_runners(*state.run);
        return saved;
    }
    return {};
}

}  // namespace

std::expected<void, Error> apply_paused(AppState& state, bool paused) {
    std::lock_guard lock(g_pause_change);
    return change_paused(state, paused);
}

std::expected<bool, Error> toggle_paused(AppState& state) {
    std::lock_guard lock(g_pause_change);
    bool const paused = !settings_paused(load_app_settings(state.home));
    TRY_VOID(change_paused(state, paused));
    return paused;
}

}  // namespace palvenor::tray
