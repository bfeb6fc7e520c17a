/*
 * Builds a set of runner options whose services are lambdas with fixed or file-based answers. Apps
 * come from the configured list alone, mounts are empty, and a job gets its own action back as the
 * result. The actions folder and the cached icons are still read from disk, so a test can steer
 * those by writing files. Every call returns a fresh value that a test may adjust before use.
 */
#pragma once
// Runner options with every period shortened and the computer's scans replaced by fixed answers, so
// that a runner against the fake workspace does in milliseconds what it does in seconds.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "helper/src/link/run.h"

namespace palvenor::test {

using namespace std::chrono_literals;

// The apps a fast runner lists: one per app the person added, as found here.
inline std::vector<helper::App> apps_of(std::vector<helper::ConfiguredApp> const& added) {
    std::vector<helper::App> apps;
    // One id fills both id and app; order and duplicates are kept as configured.
    for (auto const& a : added)
        apps.push_back(helper::App{.id = a.id, .app = a.id, .name = a.name, .version = a.version, .path = a.path,
                                   .icon = "", .args = {}, .source = "added", .env = {}, .documents = false});
    return apps;
}

inline helper::RunnerOptions fast_runner_options() {
    helper::RunnerOptions o;
    o.timings.first_retry = 20ms;
    o.timings.max_retry = 80ms;
    o.timings.full_wait = 20ms;
    o.timings.poll_wait_seconds = 1;
    o.timings.job.keep_alive = 150ms;
    o.timings.job.finish_retry = 20ms;
    o.timings.job.finish_retry_max = 100ms;
    o.timings.status.heartbeat = 100ms;
    o.timings.watcher.round = 30ms;
    // An hour keeps these periods far beyond the length of a short test, unlike the 30 ms round.
    o.timings.watcher.apps = 1h;
    o.timings.watcher.mounts = 1h;
    o.timings.watcher.workspace = 1h;
    o.timings.watcher.restart_settle = 10ms;
    // The actions folder as the runner's own folder "actions" (or the pairing's), without the package.
    o.services.actions_dir = [](auto const&, auto const& dir, helper::Config const& config,
                                helper::Computer const&) -> std::expected<helper::ActionsSetup, Error> {
        helper::ActionsSetup setup;
        setup.actions_folder = config.actions.empty() ? dir / "actions" : std::filesystem::path(config.actions);
        std::error_code ec;
        std::filesystem::create_directories(setup.actions_folder, ec);
        // A folder that already exists leaves ec clear, so repeated calls succeed.
        if (ec) return fail(fmt::format("could not create {}: {}", setup.actions_folder.string(), ec.message()));
        return setup;
    };
    o.services.snapshot_actions_folder = [](helper::ActionsSetup const& setup) {
        helper::ActionsSnapshot snapshot;
        std::error_code ec;
        // With ec passed, a folder that cannot be opened gives an empty snapshot instead of an
        // exception.
        for (auto const& e : std::filesystem::directory_iterator(setup.actions_folder, ec))
            if (e.path().extension() == ".py")
                snapshot.push_back(helper::ScriptFile{.name = e.path().filename().string(), .size = e.file_size(),
                                                      .modified = e.last_write_time().time_since_epoch().count()});
        // Directory order is unspecified; sorting by name lets two snapshots of an unchanged
        // folder compare equal.
        std::sort(snapshot.begin(), snapshot.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
        return snapshot;
    };
    o.services.list_actions = [](std::size_t, bool, std::vector<helper::ActionDecl> const& declared) {
        // The built-in entry comes first and the declared ones follow in their order, so two
        // declared actions give a list of three.
        std::vector<helper::ActionDecl> all{json::Value{{"id", "relay.fetch"}, {"builtin", true}}};
        all.insert(all.end(), declared.begin(), declared.end());
        return all;
    };
    o.services.read_cached_icon = [](std::filesystem::path const& home, std::string const& id) -> std::optional<std::string> {
        std::ifstream in(home / "icons" / (id + ".png"), std::ios::binary);
        // A missing icon gives nullopt, while an empty file gives an empty string.
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    o.services.app_json = [](helper::App const& a) {
        json::Value v{{"id", a.id}, {"app", a.app}, {"name", a.name}, {"version", a.version}, {"path", a.path}};
        // The icon key is left out when empty, as it is for the apps that apps_of makes.
        if (!a.icon.empty()) v["icon"] = a.icon;
        return v;
    };
    o.services.mount_json = [](helper::Mount const& m) {
        return json::Value{{"server", m.server}, {"share", m.share}, {"path", m.path}};
    };
    o.services.kill_running_actions = [] {};
    o.services.list_apps = [](auto const&, auto const& added, auto const&) { return apps_of(added); };
    o.services.script_env = [](auto const&, auto const&) { return helper::ActionScan{}; };
    o.services.network_mounts = [] { return std::vector<helper::Mount>{}; };
    o.services.apply_update = [](auto const&, auto const&, auto const&) {};
    o.services.newer_build_ready = [](auto const&) { return false; };
    // No script is started: a job whose action is "x" succeeds with {"echo": "x"}.
    o.services.run_action = [](helper::JobRecord const& job, helper::ActionContext const&) -> helper::JobResult {
        return json::Value{{"echo", job.action()}};
    };
    // These limits stay in seconds, and the request limit of 5 s leaves room for the poll wait of
    // 1 s set above.
    o.api.connect = 2s;
    o.api.request = 5s;
    o.api.body = 5s;
    return o;
}

}  // namespace palvenor::test
