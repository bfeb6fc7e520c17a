/*
 * Gathers what the page shows of the app into one JSON object. Workspaces, the computer's apps and
 * the pause setting are loaded from the home, while the service flag, pairing view and deep link
 * come from the shared AppState and autostart from the shell. A source with nothing to give yields
 * null, false or an empty list, so its key is still present.
 */
#include "tray/commands/state_answer.h"

#include "helper/src/cli/cli.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "tray/commands/pairing.h"
#include "tray/commands/rows.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"

namespace palvenor::tray {

json::Value app_state(App& app, UpdateSource const& updates) {
    AppState& state = app.state;
    json::Value rows = json::Value::array();
    for (auto const& paired : helper::paired_workspaces(state.home))
        rows.push_back(workspace_row(state, paired.dir, paired.config));

    json::Value hidden = json::Value::array();
    json::Value added = json::Value::array();
    // When the computer's settings do not load, both lists stay empty arrays, not null.
    if (auto computer = helper::load_computer(state.home)) {
        for (auto const& path : computer->hidden_apps) hidden.push_back(path);
        for (auto const& configured : computer->apps) added.push_back(configured.id);
    }

    json::Value answer = json::Value::object();
    // Asked before the next line moves the rows away.
    answer["paired"] = !rows.empty();
    answer["workspaces"] = std::move(rows);
    answer["hidden_apps"] = std::move(hidden);
    answer["added_apps"] = std::move(added);
    answer["hostname"] = state.hostname;
    answer["version"] = helper::kVersionText;

    json::Value update = nullptr;
    // An unset `program`, or one that finds no file, leaves the update null without calling
    // `state`.
    if (auto program = updates.program ? updates.program() : std::nullopt) update = updates.state(state.home, *program);
    answer["update"] = std::move(update);

    answer["paused"] = settings_paused(load_app_settings(state.home));
    answer["service"] = state.has_service.load();

    // Fetched once, so that the test and the conversion see the same view while the pairing thread
    // may be replacing it.
    auto const pairing = state.pairing.get();
    answer["pairing"] = pairing ? pairing_view_value(*pairing) : json::Value(nullptr);

    auto const autostart = app.shell.autostart_enabled();
    // A shell that cannot tell counts as off.
    answer["autostart"] = autostart && *autostart;
    // A Linux program can be set up from wherever it runs.
    answer["movable"] = nullptr;

    auto const link = state.link.get();
    answer["link"] = link ? json::Value(*link) : json::Value(nullptr);
    answer["desktop_workspace"] = helper::desktop_workspace_hint();
    return answer;
}

PageAnswer app_state_command(App& app, PageArgs const&) { return app_state(app); }

}  // namespace palvenor::tray
