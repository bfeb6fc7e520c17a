/*
 * Runs the background loop that keeps what this computer offers a workspace in step with what is
 * on it. Each round waits, then looks at the app lists in config.json, the actions folder, the
 * installed apps, the mounted network storage and the workspace's own answer, and sends a fresh
 * manifest if something changed or the last sending failed. WatchState carries the timers and last
 * seen values between rounds, while the offers shared with other code are read and replaced under
 * their mutex. A ready update ends the loop by restarting the helper once nothing runs.
 */
#include "helper/src/link/watcher.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/src/home/registries.h"
#include "helper/src/home/log.h"
#include "helper/src/link/offers.h"
#include "helper/src/link/runner_set.h"
#include "helper/src/link/update.h"
#include "platform/system.h"
#include "workspace-paths/roots.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A missing file and an unreadable one both give nullopt, so the caller cannot tell them apart.
std::optional<fs::file_time_type> modified(fs::path const& file) {
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return t;
}

// One mount of share "media" on server "nas" at /mnt/media reads "nas/media at /mnt/media";
// further ones follow after a comma.
std::string mounts_text(std::vector<Mount> const& mounts) {
    if (mounts.empty()) return "none";
    std::vector<std::string> parts;
    for (auto const& m : mounts) parts.push_back(fmt::format("{}/{} at {}", m.server, m.share, m.path));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// `stop` must be set, as it is read unchecked; `done` may be absent.
bool stopping(WatchStart const& w) { return w.stop->load() || (w.done && w.done->load()); }

// What the watcher keeps from one round to the next.
struct WatchState {
    std::vector<ConfiguredApp> kept_apps;
    std::vector<std::string> kept_hidden;
    bool config_seen = false;                          // the file's time was read before
    std::optional<fs::file_time_type> config_time;     // nullopt: it could not be read
    bool first_round = true;
    ActionsSnapshot snapshot;
    // The periods count from the start of the loop, so none of these three is due until a full
    // period has passed.
    Clock::time_point app_timer = Clock::now(), mount_timer = Clock::now(), workspace_timer = Clock::now();
    // Empty until the first check, which makes that check due in the first round.
    std::optional<Clock::time_point> last_update_check;
    bool publish_failed = false;
};

// The pause before each round; the runner's end cuts it short.
void pause_before_round(WatchStart const& w) {
    // The result of the wait is dropped, because the loop asks stopping() right after it, whatever
    // ended the pause.
    auto const round = w.options.timings.watcher.round;
    if (w.wake) (void)w.wake->recv_for(round);
    else std::this_thread::sleep_for(round);
}

std::vector<App> list_watched_apps(WatchStart const& w, std::vector<ConfiguredApp> const& added,
                                   json::Value const& declared) {
    return w.options.services.list_apps(w.home, added, declared);
}

// 3. The person's app lists: true when they changed.
bool app_lists_changed(WatchStart const& w, WatchState& s) {
    bool changed = false;
    auto now_time = modified(w.home / "config.json");
    // The first round reads the file in any case, which catches an edit made between the start and
    // now. Later a round skips it when the time is the same as before, or when there was no time
    // then and there is none now.
    bool const unchanged = !s.first_round && ((s.config_seen && now_time && s.config_time == now_time) ||
                                              (!now_time && !s.config_time));
    if (!unchanged) {
        s.config_seen = now_time.has_value();
        s.config_time = now_time;
        // A file that fails to load leaves the kept lists as they are. Its time is already stored,
        // so it is not read again until that time changes.
        if (auto fresh = load_computer(w.home); fresh && (fresh->apps != s.kept_apps || fresh->hidden_apps != s.kept_hidden)) {
            s.kept_apps = fresh->apps;
            s.kept_hidden = fresh->hidden_apps;
            log_text(fmt::format("The apps on this computer's list changed: {} added, {} removed.", s.kept_apps.size(),
                                 s.kept_hidden.size()));
            changed = true;
        }
    }
    s.first_round = false;
    return changed;
}

// 4. The actions folder: true when the manifest is to be published again (the folder changed, or the
// last publishing failed).
bool rescan_actions_folder(WatchStart const& w, WatchState& s) {
    auto const& services = w.options.services;
    auto fresh_snapshot = services.snapshot_actions_folder(*w.setup);
    // Nothing changed in the folder, but a failed publishing still asks for another try: if round
    // 5 could not publish, round 6 answers true here.
    if (fresh_snapshot == s.snapshot) return s.publish_failed;
    s.snapshot = std::move(fresh_snapshot);
    auto scan = services.script_env(*w.setup, *w.computer);
    log_offer_notes(scan, w.shared);
    log_text(fmt::format("The actions folder changed: {} action(s) now.", scan.actions.size()));
    // Taken only after the scan, so other users of the offers do not wait for it. The new scan
    // goes in as a whole object, and a holder of the earlier pointer keeps a complete one.
    std::lock_guard lock(w.offers->mutex);
    w.offers->actions = std::make_shared<ActionScan const>(std::move(scan));
    return true;
}

// 5. Apps, when the lists changed or their period passed: true when listed again.
bool relist_apps(WatchStart const& w, WatchState& s, bool apps_due) {
    // A changed list goes ahead without waiting for the period, and the period then starts over
    // from this listing.
    if (!apps_due && Clock::now() - s.app_timer < w.options.timings.watcher.apps) return false;
    s.app_timer = Clock::now();
    // Held during the listing too, since the workspace's apps are passed to it out of the shared
    // offers.
    std::lock_guard lock(w.offers->mutex);
    auto listed = list_watched_apps(w, s.kept_apps, w.offers->workspace_apps);
    // Must come before the move below, which empties `listed`.
    w.offers->apps = std::make_shared<std::vector<App> const>(offered_apps(listed, s.kept_hidden));
    w.offers->listed_apps = std::move(listed);
    return true;
}

// 6. Mounted network storage, once its period passed: true when it changed.
bool rescan_mounts(WatchStart const& w, WatchState& s) {
    if (Clock::now() - s.mount_timer < w.options.timings.watcher.mounts) return false;
    s.mount_timer = Clock::now();
    // Asked before the lock is taken, so a slow answer does not hold up other users of the offers.
    auto mounts = w.options.services.network_mounts();
    std::lock_guard lock(w.offers->mutex);
    if (mounts == w.offers->mounts) return false;
    log_text(fmt::format("The network storage this computer has mounted changed: {}.", mounts_text(mounts)));
    w.offers->mounts = std::move(mounts);
    return true;
}

// This computer's name as the workspace has it, into the status and the pairing.
void follow_helper_name(WatchStart const& w, json::Value const& helper) {
    if (!helper.is_object()) return;
    auto it = helper.find("name");
    // A missing, non-text or empty name, or the one the status already shows, changes nothing.
    if (it == helper.end() || !it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>() == status_snapshot(*w.status).name)
        return;
    auto const name = it->get<std::string>();
    status_set_name(*w.status, name);
    // The pairing is read afresh from disk and renamed only while it still belongs to this helper
    // id, so one made anew in the meantime keeps its name.
    if (auto pairing = load_config(w.workspace_dir);
        pairing && pairing->name != name && pairing->helper_id == w.config->helper_id) {
        pairing->name = name;
        (void)save_config(w.workspace_dir, *pairing);
    }
}

// 7. The workspace's roots, apps and name, once its period passed: true when roots or apps changed.
bool follow_workspace(WatchStart const& w, WatchState& s) {
    if (Clock::now() - s.workspace_timer < w.options.timings.watcher.workspace) return false;
    // Set before the request, so a failed one is tried again only after a full period.
    s.workspace_timer = Clock::now();
    auto self = w.client->get_self();
    if (!self) return false;
    bool changed = false;
    auto const roots = paths::roots_from_items(self->roots, platform::system_key(), w.config->roots);
    auto names = paths::present_root_names(roots);
    std::lock_guard lock(w.offers->mutex);
    if (names != w.offers->root_names) {
        log_text(fmt::format("Storage roots changed: {}.", roots_seen_text(names)));
        w.offers->root_names = std::move(names);
        changed = true;
    }
    if (self->apps != w.offers->workspace_apps) {
        log_text("The workspace's apps changed.");
        // Listed again right away with the new declarations, because relist_apps has already had
        // its turn this round and used the earlier ones.
        auto listed = list_watched_apps(w, s.kept_apps, self->apps);
        w.offers->apps = std::make_shared<std::vector<App> const>(offered_apps(listed, s.kept_hidden));
        w.offers->listed_apps = std::move(listed);
        w.offers->workspace_apps = self->apps;
        changed = true;
    }
    // A new name alone does not make this answer true, so it causes no publishing.
    follow_helper_name(w, self->helper);
    return changed;
}

// 8. Updates: a check once its period passed, and the restart into a ready build when nothing runs.
// True when the watcher restarted the helper and ends.
bool restarted_into_update(WatchStart const& w, WatchState& s) {
    if (!w.program) return false;
    auto const& t = w.options.timings.watcher;
    auto const& services = w.options.services;
    // Updates count as on when the setting is absent; only an explicit false turns them off.
    bool const updates_on = !(w.computer->updates.has_value() && !*w.computer->updates);
    if (w.update_switch && updates_on && (!s.last_update_check || Clock::now() - *s.last_update_check >= t.update_check)) {
        // Noted before the attempt, so a failed update also waits out the whole period.
        s.last_update_check = Clock::now();
        if (services.apply_update) services.apply_update(*w.client, w.home, *w.program);
        else apply_update(*w.client, w.home, *w.program);
    }
    // Asked even when checks are off or not due, since a newer build can also have been installed
    // by other means.
    bool const ready = services.newer_build_ready ? services.newer_build_ready(*w.program) : newer_build_ready(*w.program);
    auto idle = [] { return !anything_running(); };
    if (!w.restart_switch || !ready || !idle()) return false;
    std::this_thread::sleep_for(t.restart_settle);
    // Asked a second time because a job may have begun during the settling pause; the restart is
    // then left to a later round.
    if (!idle()) return false;
    set_state(*w.status, "stopped", "updating");
    if (services.restart_after_update) services.restart_after_update(w.home, *w.program);
    else restart_after_update(w.home, *w.program);
    return true;
}

// 9. Republish.
void republish(WatchStart const& w, WatchState& s) {
    json::Value manifest;
    {
        std::lock_guard lock(w.offers->mutex);
        status_set_apps(*w.status, *w.offers);
        // The manifest is built under the lock and sent after it is released, so the network call
        // does not block other users of the offers.
        manifest = build_manifest(*w.offers, w.shared, w.options.services);
    }
    s.publish_failed = !publish_manifest(*w.client, w.home, manifest, w.options.services).has_value();
}

}  // namespace

// Takes its start values by copy and returns when asked to stop or after handing over to an
// updated helper.
void watch_loop(WatchStart w) {
    WatchState s{.kept_apps = w.computer->apps, .kept_hidden = w.computer->hidden_apps, .snapshot = std::move(w.snapshot)};
    while (!stopping(w)) {
        pause_before_round(w);
        if (stopping(w)) return;
        // Comes first because relist_apps and follow_workspace use the lists it refreshes.
        bool const apps_due = app_lists_changed(w, s);
        bool again = rescan_actions_folder(w, s);
        // Each step is called on its own line rather than joined with ||, so an earlier change
        // does not skip a later step and its timer.
        if (relist_apps(w, s, apps_due)) again = true;
        if (rescan_mounts(w, s)) again = true;
        if (follow_workspace(w, s)) again = true;
        // Before republishing, so a round that restarts the helper sends no manifest.
        if (restarted_into_update(w, s)) return;
        if (again) republish(w, s);
    }
}

}  // namespace palvenor::helper
