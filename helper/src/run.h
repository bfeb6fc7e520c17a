#pragma once
// The runner of one paired workspace in this process: it keeps out of another process's way,
// announces itself in "status.json", reaches the workspace, publishes what this computer offers,
// starts its watcher, then long-polls for jobs, claims them and hands each to a worker thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/src/action_records.h"
#include "helper/src/api.h"
#include "helper/src/apps.h"
#include "helper/src/config.h"
#include "helper/src/job.h"
#include "helper/src/live_status.h"
#include "helper/src/mounts.h"

namespace palvenor::helper {

// Periods of the change watcher; tests shorten them.
struct WatcherTimings {
    std::chrono::milliseconds round{2'000};
    std::chrono::milliseconds apps{600'000};
    std::chrono::milliseconds mounts{300'000};
    std::chrono::milliseconds workspace{30'000};
    std::chrono::milliseconds update_check{21'600'000};
    std::chrono::milliseconds restart_settle{15'000};
};

// Periods and limits of a runner; tests shorten them.
struct RunnerTimings {
    std::chrono::milliseconds first_retry{1'000};   // the wait after a failed call, doubled each time
    std::chrono::milliseconds max_retry{30'000};
    std::chrono::milliseconds full_wait{500};       // a runner with every job slot busy looks again after this
    int poll_wait_seconds = 25;                     // how long the workspace may hold a poll open
    unsigned max_jobs = 4;                          // jobs of one workspace at once
    JobTimings job{};
    LiveStatusTimings status{};
    WatcherTimings watcher{};
};

// The operations of other parts that a runner calls and tests may replace; an empty one is the real
// operation.
struct RunnerServices {
    std::function<std::vector<App>(std::filesystem::path const& home, std::vector<ConfiguredApp> const& added,
                                   json::Value const& declared)>
        list_apps;
    std::function<ActionScan(ActionsSetup const&, Computer const&)> script_env;
    std::function<std::vector<Mount>()> network_mounts;
    ActionRunner run_action;
    std::function<void(ApiClient const&, std::filesystem::path const& home, std::filesystem::path const& program)>
        apply_update;
    std::function<bool(std::filesystem::path const& program)> newer_build_ready;
    std::function<void(std::filesystem::path const& home, std::filesystem::path const& program)> restart_after_update;
};

struct RunnerOptions {
    RunnerTimings timings{};
    RunnerServices services{};
    ApiLimits api{};
};

// How a runner ended.
enum class EndCode : int { stopped = 0, failed = 1, removed = 3, served_elsewhere = 4 };

// What the runner set hands a runner.
struct RunnerStart {
    std::filesystem::path home;
    std::filesystem::path workspace_dir;
    Config config;
    std::string secret;
    std::shared_ptr<std::atomic<bool>> stop;
    bool update_switch = true;
    bool restart_switch = true;
    RunnerOptions options{};
};

// Serves one workspace on the calling thread until told to stop, removed, or unable to start.
EndCode run_workspace(RunnerStart const& start);

// Marks the status "removed" and logs the removal.
void on_removed(LiveStatus& status);

// "storage roots seen: a, b" or "no storage roots seen".
std::string roots_seen_text(std::vector<std::string> const& names);

}  // namespace palvenor::helper
