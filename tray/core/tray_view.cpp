/*
 * Computes what the tray shows from the settings, the workspaces' status files, the update state
 * and the shell's autostart answer. tray_view reads each status file once and takes the lines, the
 * online count and the task count from that reading, while fill_update_part adds the update line
 * and menu item. A source that gives no answer leaves its part at the default instead of failing
 * the view.
 */
#include "tray/core/tray_view.h"

#include <fmt/format.h>

#include "helper/src/home/registries.h"
#include "helper/src/cli/cli.h"
#include "helper/src/link/update.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/link/runner_set.h"
#include "platform/process.h"
#include "platform/program.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

UpdateSource real_update_source() {
    return UpdateSource{
        .program = [] { return platform::program_path(); },
        .state = [](std::filesystem::path const& home, std::filesystem::path const& program) {
            return helper::update_state(home, program, [] { return helper::anything_running(); });
        },
    };
}

// "removed" is tested before liveness, so it still shows once the runner that wrote it has ended.
// For the other states a status that is not live reads as not running, whatever its text says, and
// a live state not named here reads as starting.
std::string online_line(std::optional<helper::Status> const& status) {
    if (!status) return "Not running";
    if (status->state == "removed") return "Removed from the workspace";
    if (!helper::status_is_live(*status)) return "Not running";
    if (status->state == "online") return fmt::format("Online as {}", status->name);
    if (status->state == "offline") return "Cannot reach the workspace";
    return "Starting";
}

bool starting_here(AppState const& state, std::filesystem::path const& folder, std::optional<helper::Status> const& status,
                   bool live) {
    // Liveness alone is not enough: if the file holds a live status of process 812 and this one is
    // 977, the status is another process's, and the runner set decides.
    bool const live_here = live && status && status->pid == platform::current_process_id();
    return !live_here && state.run && helper::runner_is_active(*state.run, folder);
}

// Cuts up to the first "://", then from a second one on, then every trailing slash. A port or path
// stays: "host:8080/team/" gives "host:8080/team".
std::string workspace_host(std::string_view address) {
    std::string_view host = address;
    if (auto const at = host.find("://"); at != std::string_view::npos) {
        host.remove_prefix(at + 3);
        if (auto const next = host.find("://"); next != std::string_view::npos) host = host.substr(0, next);
    }
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return std::string(host);
}

void fill_update_part(TrayView& view, json::Value const& update) {
    auto const* ready = json::member(update, "ready");
    // A key that is missing or not a boolean counts as false.
    auto flag = [&](char const* key) {
        auto const* v = json::member(update, key);
        return v && v->is_boolean() && v->get<bool>();
    };
    std::optional<std::string> failed;
    if (auto const* f = json::member(update, "failed"); f && f->is_string() && !f->get<std::string>().empty())
        failed = f->get<std::string>();
    // A ready version outranks the rest, even when checking is not possible. A failure text takes
    // the line before the "held" text, and the restart item stays enabled either way.
    if (ready && ready->is_string()) {
        view.update_action = TrayAction{"update_restart", fmt::format("Restart to update to {}", ready->get<std::string>()), true};
        view.update_line = failed ? *failed : flag("held") ? "Waiting for what is running here" : "";
        return;
    }
    // Without "can_check" both the line and the item stay empty, and a failure text is not shown
    // either.
    if (!flag("can_check")) return;
    if (failed) {
        view.update_line = *failed;
    } else if (auto const* blocked = json::member(update, "blocked");
               blocked && blocked->is_object() && json::member(*blocked, "version") &&
               json::member(*blocked, "version")->is_string()) {
        view.update_line = fmt::format("Version {} is out: an admin has to install it",
                                       json::member(*blocked, "version")->get<std::string>());
    } else if (auto const* checked = json::member(update, "checked"); checked && checked->is_number()) {
        view.update_line = fmt::format("Version {}: the newest your workspaces offer", helper::kVersionText);
    } else {
        view.update_line = fmt::format("Version {}", helper::kVersionText);
    }
    // The item stays in the menu during a check but is disabled.
    if (flag("checking"))
        view.update_action = TrayAction{"update_check", "Checking for updates\u2026", false};
    else
        view.update_action = TrayAction{"update_check", "Check for updates", true};
}

TrayView tray_view(AppState const& state, DesktopShell& shell, UpdateSource const& updates) {
    TrayView view;
    view.paused = settings_paused(load_app_settings(state.home));
    view.has_service = state.has_service.load();
    auto const paired = helper::paired_workspaces(state.home);
    view.paired = !paired.empty();
    std::vector<std::optional<helper::Status>> statuses;
    statuses.reserve(paired.size());
    for (auto const& w : paired) statuses.push_back(helper::read_status(w.dir.dir));
    // A workspace whose runner here has not written its first status: the file says nothing of it.
    std::vector<bool> starting;
    // Worked out once per workspace, by the same index as `paired` and `statuses`, because both
    // the lines and the counts below depend on it.
    for (std::size_t i = 0; i < paired.size(); ++i) {
        auto const& s = statuses[i];
        starting.push_back(starting_here(state, paired[i].dir.dir, s, s && helper::status_is_live(*s)));
    }

    // "Paused" replaces the status lines only when no service is installed; with one, each
    // workspace's own status still shows.
    if (paired.empty()) {
        view.lines = {"Not paired"};
    } else if (view.paused && !view.has_service) {
        view.lines = {"Paused"};
    } else {
        auto line = [&](std::size_t i) { return starting[i] ? std::string("Starting") : online_line(statuses[i]); };
        if (paired.size() == 1)
            view.lines = {line(0)};
        else
            for (std::size_t i = 0; i < paired.size(); ++i)
                view.lines.push_back(fmt::format("{}: {}", workspace_host(paired[i].config.workspace), line(i)));
    }
    std::size_t online = 0;
    std::uint64_t tasks = 0;
    bool running = false;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        auto const& s = statuses[i];
        // A starting workspace may still have another process's live status in its file; counting
        // it would call it online while its line says "Starting".
        if (starting[i] || !s || !helper::status_is_live(*s)) continue;
        if (s->state == "online") ++online;
        if (s->agents && s->agents->state == "running") {
            running = true;
            tasks += s->agents->tasks;
        }
    }
    // A single line serves as the headline too, including "Not paired" and "Paused". Otherwise the
    // count is used: two of three online gives "Online in 2 of 3 workspaces".
    view.headline = view.lines.size() == 1 ? view.lines.front()
                                           : fmt::format("Online in {} of {} workspaces", online, paired.size());
    if (tasks > 0)
        view.agents = fmt::format("Running your agents: {} task{} now", tasks, tasks == 1 ? "" : "s");
    else if (running)
        view.agents = "Running your agents";

    // A source with no `program` function, or one that finds no path, leaves the update part
    // empty. `state` is called unchecked, so a source that gives a program must set it too.
    if (auto program = updates.program ? updates.program() : std::nullopt)
        fill_update_part(view, updates.state(state.home, *program));
    // An error from the shell shows as autostart off.
    auto autostart = shell.autostart_enabled();
    view.autostart = autostart && *autostart;
    return view;
}

}  // namespace palvenor::tray
