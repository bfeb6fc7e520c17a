#pragma once
// The runners of one process: which paired workspaces it serves, one runner thread per served
// workspace, stopping what is no longer served, starting failed runners again after a pause, the
// end of a `run`, and pausing single workspaces around work that must not race with a runner.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "helper/src/home/config.h"
#include "helper/src/link/owned_thread.h"
#include "helper/src/link/run.h"

namespace palvenor::helper {

enum class ServeMode { all = 0, only_shared = 1, leave_shared_to_service = 2 };

struct RunnerHandle {
    std::string helper_id;
    std::shared_ptr<std::atomic<bool>> stop;
    platform::HttpStop stop_calls;   // raised with `stop`: the runner's long poll and waits end at once
    std::future<EndCode> thread;   // the runner thread's end code
    OwnedThread worker;   // joined once `thread` holds the end code; else let go with the set
};

struct EndedRunner {
    std::string helper_id;
    std::chrono::steady_clock::time_point at;
    EndCode code;
};

struct RunnerSetOptions {
    RunnerOptions runner{};
    std::chrono::milliseconds restart_failed{60'000};   // a runner that could not start is tried again after this
    std::function<bool()> service_installed;            // empty: ask the service manager
};

struct RunnerSet {
    std::filesystem::path home;
    std::optional<std::filesystem::path> only;
    ServeMode serve_mode = ServeMode::all;
    RunnerSetOptions options{};
    std::mutex runners_lock;
    std::map<std::filesystem::path, RunnerHandle> runners;
    std::mutex ended_lock;
    std::map<std::filesystem::path, EndedRunner> ended;
    std::mutex paused_lock;
    std::set<std::filesystem::path> paused_folders;
    bool closed = false;  // under runners_lock: the process is ending and starts no runner again
    // Under runners_lock: the load error of each runner's "config.json" that stopped loading while it
    // ran (said once; the runner goes on with the settings it read).
    std::map<std::filesystem::path, std::string> unreadable;
};

// A set with empty tables; the first one of a process records the program's path for the updater.
std::unique_ptr<RunnerSet> new_run_context(std::filesystem::path home, ServeMode serve_mode,
                                           std::optional<std::filesystem::path> only, RunnerSetOptions options);

// One pass: reaps ended runners, stops what is no longer served, starts what is missing. Answers the
// number of runners whose stop flag is clear.
std::size_t start_runners(RunnerSet& set);

// (finished, exit code) of a `run`.
std::pair<bool, int> run_finished(RunnerSet& set);

// Whether the set holds a runner of the folder that was not told to stop and has not ended.
bool runner_is_active(RunnerSet& set, std::filesystem::path const& folder);
// Tells every runner to stop: its long poll and its waits end at once; it ends on its own.
void stop_all_runners(RunnerSet& set);
// The process's end: stops every runner as stop_all_runners does, and no later pass starts one again.
void close_runners(RunnerSet& set);
void pause_workspace(RunnerSet& set, std::filesystem::path const& folder);
void resume_workspace(RunnerSet& set, std::filesystem::path const& folder);
// Waits until the workspace's runner, once stopped, has ended (true), or `limit` passes (false). No
// runner is an ended one.
bool wait_runner_ended(RunnerSet& set, std::filesystem::path const& folder, std::chrono::milliseconds limit);
// Waits until every runner told to stop has ended (true), or `limit` passes (false).
bool wait_stopped_runners_ended(RunnerSet& set, std::chrono::milliseconds limit);

// Whether the set serves a paired workspace, given the paused folders.
bool serves_workspace(RunnerSet const& set, std::filesystem::path const& folder, Config const& config,
                      std::set<std::filesystem::path> const& paused);

// The runner thread's body: the workspace folder's name as log tag, then run_workspace.
EndCode runner_thread(RunnerStart start);

// Marks every status of this process stopped, releases the agent locks and ends the process with the
// code of start_updated_helper. Never returns.
[[noreturn]] void restart_after_update(std::filesystem::path const& home, std::filesystem::path const& program_folder);

// The program's canonical path recorded by the first set of this process: the program whose old
// copy each runner removes and that the watcher updates.
std::optional<std::filesystem::path> recorded_program_path();

}  // namespace palvenor::helper
