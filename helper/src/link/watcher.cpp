#include "helper/src/link/watcher.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/src/agents/registries.h"
#include "helper/src/home/log.h"
#include "helper/src/link/offers.h"
#include "helper/src/link/runner_set.h"
#include "helper/src/cli/update.h"
#include "platform/system.h"
#include "workspace-paths/roots.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::optional<fs::file_time_type> modified(fs::path const& file) {
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return t;
}

std::string mounts_text(std::vector<Mount> const& mounts) {
    if (mounts.empty()) return "none";
    std::vector<std::string> parts;
    for (auto const& m : mounts) parts.push_back(fmt::format("{}/{} at {}", m.server, m.share, m.path));
    return fmt::format("{}", fmt::join(parts, ", "));
}

bool stopping(WatchStart const& w) { return w.stop->load() || (w.done && w.done->load()); }

}  // namespace

void watch_loop(WatchStart w) {
    auto const& t = w.options.timings.watcher;
    auto const& services = w.options.services;
    auto list = [&](std::vector<ConfiguredApp> const& added, json::Value const& declared) {
        return services.list_apps(w.home, added, declared);
    };

    auto kept_apps = w.computer->apps;
    auto kept_hidden = w.computer->hidden_apps;
    bool config_seen = false;                          // the file's time was read before
    std::optional<fs::file_time_type> config_time;     // nullopt: it could not be read
    bool first_round = true;
    auto snapshot = std::move(w.snapshot);
    auto app_timer = Clock::now(), mount_timer = Clock::now(), workspace_timer = Clock::now();
    std::optional<Clock::time_point> last_update_check;
    bool publish_failed = false;
    auto const config_file = w.home / "config.json";

    while (!stopping(w)) {
        if (w.wake) (void)w.wake->recv_for(t.round);   // the runner's end cuts the pause short
        else std::this_thread::sleep_for(t.round);
        if (stopping(w)) return;
        bool republish = false;
        bool apps_due = false;

        // 3. The person's app lists.
        auto now_time = modified(config_file);
        bool const unchanged = !first_round && ((config_seen && now_time && config_time == now_time) ||
                                                (!now_time && !config_time));
        if (!unchanged) {
            config_seen = now_time.has_value();
            config_time = now_time;
            if (auto fresh = load_computer(w.home); fresh && (fresh->apps != kept_apps || fresh->hidden_apps != kept_hidden)) {
                kept_apps = fresh->apps;
                kept_hidden = fresh->hidden_apps;
                log_text(fmt::format("The apps on this computer's list changed: {} added, {} removed.", kept_apps.size(),
                                     kept_hidden.size()));
                apps_due = true;
            }
        }
        first_round = false;

        // 4. The actions folder.
        auto fresh_snapshot = services.snapshot_actions_folder(*w.setup);
        if (fresh_snapshot != snapshot) {
            snapshot = std::move(fresh_snapshot);
            auto scan = services.script_env(*w.setup, *w.computer);
            log_offer_notes(scan, w.shared);
            log_text(fmt::format("The actions folder changed: {} action(s) now.", scan.actions.size()));
            std::lock_guard lock(w.offers->mutex);
            w.offers->actions = std::make_shared<ActionScan const>(std::move(scan));
            republish = true;
        } else if (publish_failed) {
            republish = true;
        }

        // 5. Apps.
        if (apps_due || Clock::now() - app_timer >= t.apps) {
            app_timer = Clock::now();
            std::lock_guard lock(w.offers->mutex);
            auto listed = list(kept_apps, w.offers->workspace_apps);
            w.offers->apps = std::make_shared<std::vector<App> const>(offered_apps(listed, kept_hidden));
            w.offers->listed_apps = std::move(listed);
            republish = true;
        }

        // 6. Mounted network storage.
        if (Clock::now() - mount_timer >= t.mounts) {
            mount_timer = Clock::now();
            auto mounts = services.network_mounts();
            std::lock_guard lock(w.offers->mutex);
            if (mounts != w.offers->mounts) {
                log_text(fmt::format("The network storage this computer has mounted changed: {}.", mounts_text(mounts)));
                w.offers->mounts = std::move(mounts);
                republish = true;
            }
        }

        // 7. The workspace.
        if (Clock::now() - workspace_timer >= t.workspace) {
            workspace_timer = Clock::now();
            if (auto self = w.client->get_self(); self) {
                auto const roots = paths::roots_from_items(self->roots, platform::system_key(), w.config->roots);
                auto names = paths::present_root_names(roots);
                std::lock_guard lock(w.offers->mutex);
                if (names != w.offers->root_names) {
                    log_text(fmt::format("Storage roots changed: {}.", roots_seen_text(names)));
                    w.offers->root_names = std::move(names);
                    republish = true;
                }
                if (self->apps != w.offers->workspace_apps) {
                    log_text("The workspace's apps changed.");
                    auto listed = list(kept_apps, self->apps);
                    w.offers->apps = std::make_shared<std::vector<App> const>(offered_apps(listed, kept_hidden));
                    w.offers->listed_apps = std::move(listed);
                    w.offers->workspace_apps = self->apps;
                    republish = true;
                }
                if (self->helper.is_object()) {
                    auto it = self->helper.find("name");
                    if (it != self->helper.end() && it->is_string() && !it->get<std::string>().empty() &&
                        it->get<std::string>() != status_snapshot(*w.status).name) {
                        auto const name = it->get<std::string>();
                        status_set_name(*w.status, name);
                        if (auto pairing = load_config(w.workspace_dir);
                            pairing && pairing->name != name && pairing->helper_id == w.config->helper_id) {
                            pairing->name = name;
                            (void)save_config(w.workspace_dir, *pairing);
                        }
                    }
                }
            }
        }

        // 8. Updates.
        if (w.program) {
            bool const updates_on = !(w.computer->updates.has_value() && !*w.computer->updates);
            if (w.update_switch && updates_on &&
                (!last_update_check || Clock::now() - *last_update_check >= t.update_check)) {
                last_update_check = Clock::now();
                if (services.apply_update) services.apply_update(*w.client, w.home, *w.program);
                else apply_update(*w.client, w.home, *w.program);
            }
            bool const ready = services.newer_build_ready ? services.newer_build_ready(*w.program)
                                                          : newer_build_ready(*w.program);
            auto idle = [] { return !anything_running(); };
            if (w.restart_switch && ready && idle()) {
                std::this_thread::sleep_for(t.restart_settle);
                if (idle()) {
                    set_state(*w.status, "stopped", "updating");
                    if (services.restart_after_update) services.restart_after_update(w.home, *w.program);
                    else restart_after_update(w.home, *w.program);
                    return;
                }
            }
        }

        // 9. Republish.
        if (republish) {
            json::Value manifest;
            {
                std::lock_guard lock(w.offers->mutex);
                status_set_apps(*w.status, *w.offers);
                manifest = build_manifest(*w.offers, w.shared, services);
            }
            publish_failed = !publish_manifest(*w.client, w.home, manifest, services).has_value();
        }
    }
}

}  // namespace palvenor::helper
