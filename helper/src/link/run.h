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

#include "helper/src/actions/action_records.h"
#include "helper/src/api/api.h"
#include "helper/src/actions/apps.h"
#include "helper/src/home/config.h"
#include "helper/src/link/job.h"
#include "helper/src/home/live_status.h"
#include "helper/src/actions/mounts.h"
#include "helper/src/actions/scripts.h"
#include "platform/file_lock.h"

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
    std::chrono::milliseconds watcher_end{5'000};   // the longest wait at the runner's end for its watcher to end
    int poll_wait_seconds = 25;                     // how long the workspace may hold a poll open
    unsigned max_jobs = 4;                          // jobs of one workspace at once in this process, its stopped
                                                    // runners' jobs that run on among them
    JobTimings job{};
    LiveStatusTimings status{};
    WatcherTimings watcher{};
};

// The operations of the apps-and-actions subsystem that the runners call, handed in so that tests can
// replace them (`real_runner_services`, helper/src/link/runner_services.h, gives the real ones). The last
// three are this subsystem's own; an empty one of those is the real operation.
struct RunnerServices {
    std::function<std::expected<ActionsSetup, Error>(std::filesystem::path const& home,
                                                     std::filesystem::path const& workspace_dir, Config const&,
                                                     Computer const&)>
        actions_dir;
    std::function<ActionsSnapshot(ActionsSetup const&)> snapshot_actions_folder;
    std::function<std::vector<App>(std::filesystem::path const& home, std::vector<ConfiguredApp> const& added,
                                   json::Value const& declared)>
        list_apps;
    std::function<ActionScan(ActionsSetup const&, Computer const&)> script_env;
    std::function<std::vector<ActionDecl>(std::size_t apps, bool shared, std::vector<ActionDecl> const& declared)>
        list_actions;
    std::function<std::vector<Mount>()> network_mounts;
    std::function<std::optional<std::string>(std::filesystem::path const& home, std::string const& id)> read_cached_icon;
    std::function<json::Value(App const&)> app_json;
    std::function<json::Value(Mount const&)> mount_json;
    ActionRunner run_action;
    std::function<void()> kill_running_actions;
    std::function<void(ApiClient const&, std::filesystem::path const& home, std::filesystem::path const& program)>
        apply_update;
    std::function<bool(std::filesystem::path const& program)> newer_build_ready;
    std::function<void(std::filesystem::path const& home, std::filesystem::path const& program)> restart_after_update;
};

struct SupervisorLimits;

struct RunnerOptions {
    RunnerTimings timings{};
    RunnerServices services{};
    ApiLimits api{};
    std::shared_ptr<SupervisorLimits const> agents;  // the agents supervisor's limits; null: its defaults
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
    // Raised once `stop` is set: the runner's long poll, its reading of the helper's record and its
    // waits between tries end at once.
    platform::HttpStop stop_calls;
    bool update_switch = true;
    bool restart_switch = true;
    RunnerOptions options{};
    // The workspace's runner lock, when the runner set took it; the runner takes it itself when it is
    // not handed one. Held until the runner has ended.
    std::shared_ptr<platform::FileLock const> lock;
};

// Serves one workspace on the calling thread until told to stop, removed, or unable to start. Its
// watcher and agents thread end with it; a job still running goes on to its end on its worker.
EndCode run_workspace(RunnerStart const& start);

// Marks the status "removed" and logs the removal.
void on_removed(LiveStatus& status);

// "storage roots seen: a, b" or "no storage roots seen".
std::string roots_seen_text(std::vector<std::string> const& names);

}  // namespace palvenor::helper
