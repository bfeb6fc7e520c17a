#include "tray/core/settings.h"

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

std::expected<void, Error> apply_paused(AppState& state, bool paused) {
    TRY_VOID(save_paused(state, paused));
    if (paused)
        helper::stop_all_runners(*state.run);
    else
        start_unless_paused(state);
    return {};
}

}  // namespace palvenor::tray
