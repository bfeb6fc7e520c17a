#pragma once
// Runner options with every period shortened and the computer's scans replaced by fixed answers, so
// that a runner against the fake workspace does in milliseconds what it does in seconds.
#include <chrono>
#include <string>
#include <vector>

#include "helper/src/run.h"

namespace palvenor::test {

using namespace std::chrono_literals;

// The apps a fast runner lists: one per app the person added, as found here.
inline std::vector<helper::App> apps_of(std::vector<helper::ConfiguredApp> const& added) {
    std::vector<helper::App> apps;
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
    o.timings.status.heartbeat = 100ms;
    o.timings.watcher.round = 30ms;
    o.timings.watcher.apps = 1h;
    o.timings.watcher.mounts = 1h;
    o.timings.watcher.workspace = 1h;
    o.timings.watcher.restart_settle = 10ms;
    o.services.list_apps = [](auto const&, auto const& added, auto const&) { return apps_of(added); };
    o.services.script_env = [](auto const&, auto const&) { return helper::ActionScan{}; };
    o.services.network_mounts = [] { return std::vector<helper::Mount>{}; };
    o.services.apply_update = [](auto const&, auto const&, auto const&) {};
    o.services.newer_build_ready = [](auto const&) { return false; };
    o.services.run_action = [](helper::JobRecord const& job, helper::ActionContext const&) -> helper::JobResult {
        return json::Value{{"echo", job.action()}};
    };
    o.api.connect = 2s;
    o.api.request = 5s;
    o.api.body = 5s;
    return o;
}

}  // namespace palvenor::test
