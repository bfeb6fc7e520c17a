/*
 * Keeps a map from workspace folder to runner thread in step with the pairings on disk, one pass
 * of start_runners at a time. Stopping is only a signal: the thread ends by itself, and a later
 * pass joins it and drops its entry. Other threads may pause, stop or wait on the same set
 * meanwhile, so its tables have their own mutexes. Where two are held together, runners_lock is
 * taken first, and the waits let go of it between looks so that passes can go on.
 */
#include "helper/src/link/runner_set.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "helper/src/agents/agents.h"
#include "helper/src/agents/lock.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/home/secret.h"
#include "helper/src/link/service.h"
#include "helper/src/home/status.h"
#include "helper/src/link/update.h"
#include "platform/program.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

// Guards the two values below. The flag is apart from the path so that the question is put once
// per process, even if the answer were empty.
std::mutex g_program_lock;
bool g_program_recorded = false;
std::optional<fs::path> g_program;


// Rules 1 and 2 of serving: the `only` choice and the serve mode.
bool selected(RunnerSet const& set, fs::path const& folder, Config const& config) {
    if (set.only && *set.only != folder) return false;
    switch (set.serve_mode) {
    case ServeMode::all: return true;
    case ServeMode::only_shared: return is_shared(config);
    case ServeMode::leave_shared_to_service:
        // A shared workspace is left alone only while a service is installed to take it; with
        // none, this set serves it. The service is asked about only for shared workspaces.
        if (!is_shared(config)) return true;
        return !(set.options.service_installed ? set.options.service_installed() : service_installed());
    }
    return false;
}

// An exception that escaped the runner comes out of get() and counts as a failed end, so it cannot
// break off the pass. get() also empties the future: call this once per runner, and do not ask
// finished() afterwards.
EndCode thread_result(std::future<EndCode>& thread) {
    try {
        return thread.get();
    } catch (...) {
        return EndCode::failed;
    }
}

bool finished(std::future<EndCode>& thread) {
    return thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void stop_runner(fs::path const& folder, RunnerHandle& handle) {
    // Passes call this again for a runner that is still winding down; the exchange lets only the
    // first call mark the status.
    if (!handle.stop->exchange(true)) mark_stopped(folder);
    // The flag first, so that a runner whose call is cut short finds it set and ends now rather than a
    // poll or a wait later: what a long poll loses so is an offer, which stays with the workspace.
    handle.stop_calls.raise();
    wake_job_finishes();   // a result waiting for the workspace gets its last try now
}

// Waits until `ended` holds for the runners (under their lock), or `limit` passes.
bool wait_runners(RunnerSet& set, std::chrono::milliseconds limit,
                  std::function<bool(std::map<fs::path, RunnerHandle>&)> const& ended) {
    // The condition is tested before the deadline, so even a limit of zero gets one look.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(set.runners_lock);
            if (ended(set.runners)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void log_as_workspace(fs::path const& folder, std::string_view text) {
    log_text_tagged(text::decode_utf8_lossy(folder.filename().string()), text);
}

// Whether a runner's folder still holds a "config.json" that does not load; said once per error.
bool keeps_serving_unreadable(RunnerSet& set, fs::path const& folder) {
    std::error_code ec;
    // Without the file the pairing is gone, and the runner is to be stopped. A file that loads
    // also answers false: the folder was then dropped for another reason, such as the serve mode.
    if (!fs::is_regular_file(folder / kConfigFile, ec)) return false;
    auto config = load_config(folder);
    if (config) return false;
    // A first error meets the empty text of a new entry and is logged; the same error in the next
    // pass is not.
    auto& said = set.unreadable[folder];
    if (said != config.error().text) {
        said = config.error().text;
        log_as_workspace(folder, fmt::format("{}. Jobs are taken with the settings read before it changed.", said));
    }
    return true;
}

}  // namespace

std::unique_ptr<RunnerSet> new_run_context(fs::path home, ServeMode serve_mode, std::optional<fs::path> only,
                                           RunnerSetOptions options) {
    {
        std::lock_guard lock(g_program_lock);
        if (!g_program_recorded) {
            g_program_recorded = true;
            g_program = platform::program_path();
        }
    }
    auto set = std::make_unique<RunnerSet>();
    set->home = std::move(home);
    set->serve_mode = serve_mode;
    set->only = std::move(only);
    set->options = std::move(options);
    return set;
}

std::optional<fs::path> recorded_program_path() {
    std::lock_guard lock(g_program_lock);
    return g_program;
}

bool serves_workspace(RunnerSet const& set, fs::path const& folder, Config const& config,
                      std::set<fs::path> const& paused) {
    return selected(set, folder, config) && !paused.contains(folder);
}

// Takes the start by value, so the runner lock and stop flag it carries last until run_workspace
// has returned.
EndCode runner_thread(RunnerStart start) {
    set_log_tag(text::decode_utf8_lossy(start.workspace_dir.filename().string()));
    return run_workspace(start);
}

std::size_t start_runners(RunnerSet& set) {
    std::lock_guard runners_lock(set.runners_lock);
    // Read under runners_lock, which close_runners also takes: a pass either ends first, and its
    // new runners are then stopped, or sees the flag and starts none.
    if (set.closed) return 0;
    std::lock_guard ended_lock(set.ended_lock);
    auto const now = std::chrono::steady_clock::now();

    // 1. Reap.
    for (auto it = set.runners.begin(); it != set.runners.end();) {
        if (!finished(it->second.thread)) {
            ++it;
            continue;
        }
        auto const code = thread_result(it->second.thread);
        // Only an end that nobody asked for is recorded. A runner told to stop may therefore start
        // again without a pause, and a workspace served elsewhere is tried anew in each pass.
        if (!it->second.stop->load() && code != EndCode::served_elsewhere)
            set.ended[it->first] = EndedRunner{it->second.helper_id, now, code};
        // The end code is already there, so this waits only for the thread's last steps, though
        // runners_lock is held.
        it->second.worker.join();
        set.unreadable.erase(it->first);
        it = set.runners.erase(it);
    }

    // 2, 3. What is to be served.
    std::set<fs::path> paused;
    {
        std::lock_guard lock(set.paused_lock);
        paused = set.paused_folders;
    }
    std::map<fs::path, Config> kept;
    for (auto& paired : paired_workspaces(set.home))
        if (serves_workspace(set, paired.dir.dir, paired.config, paused)) kept.emplace(paired.dir.dir, paired.config);

    // 4. Stop what is no longer served. A pairing file that is there but stopped loading (a hand edit
    // gone wrong) stops nothing: the runner goes on with the settings it read, and the error is said
    // once.
    for (auto& [folder, handle] : set.runners) {
        auto it = kept.find(folder);
        // Another helper_id in the same folder means a new pairing: the runner of the old one is
        // stopped below, and its successor starts once it has been reaped.
        if (it != kept.end() && it->second.helper_id == handle.helper_id) {
            set.unreadable.erase(folder);
            continue;
        }
        if (it == kept.end() && !handle.stop->load() && keeps_serving_unreadable(set, folder)) continue;
        set.unreadable.erase(folder);
        stop_runner(folder, handle);
    }

    // 5. Start what is missing.
    for (auto& [folder, config] : kept) {
        // A runner told to stop keeps its place until it is reaped, so a folder never has two
        // entries.
        if (set.runners.contains(folder)) continue;
        if (auto it = set.ended.find(folder); it != set.ended.end()) {
            // The record counts only for the pairing it was made for. A removed one is not started
            // again by this set. Others wait: with the default of 60 seconds, a runner reaped at
            // second 0 is passed over at 57 and tried again from 60 on.
            if (it->second.helper_id == config.helper_id) {
                if (it->second.code == EndCode::removed) continue;
                if (now - it->second.at < set.options.restart_failed) continue;
            }
            set.ended.erase(it);
        }
        // The workspace's runner lock, handed to the runner: held by another runner, the workspace is
        // served elsewhere. Taken here, it says that no other runner serves it, and a live status of
        // another process is one that process left when it ended unmarked; only when the lock cannot be
        // made at all does such a status keep the workspace to that process.
        std::shared_ptr<platform::FileLock const> lock;
        if (!take_runner_lock_unless_held(folder, lock)) continue;
        if (!lock) {
            auto const current = read_status(folder);
            if (current && current->pid != static_cast<std::uint32_t>(::getpid()) && status_is_live(*current)) continue;
        }
        auto secret = read_secret(WorkspaceDir{set.home, folder}, config);
        if (!secret) {
            log_as_workspace(folder, fmt::format("Could not read the secret for {}: {}. Pair this computer with it again.",
                                                 config.workspace, secret.error().text));
            // The record spaces out the retries and their log line, and lets run_finished report
            // the failure. The lock taken above is let go with this round of the loop.
            set.ended[folder] = EndedRunner{config.helper_id, now, EndCode::failed};
            continue;
        }
        auto stop = std::make_shared<std::atomic<bool>>(false);
        platform::HttpStop stop_calls;
        RunnerStart start{.home = set.home,
                          .workspace_dir = folder,
                          .config = config,
                          .secret = std::move(*secret),
                          .stop = stop,
                          .stop_calls = stop_calls,
                          .update_switch = true,
                          .restart_switch = set.serve_mode != ServeMode::leave_shared_to_service,
                          .options = set.options.runner,
                          .lock = std::move(lock)};
        // The start is moved out of the task into runner_thread, so that this reference to the
        // runner lock is gone before the future turns ready, not only when the task is destroyed.
        std::packaged_task<EndCode()> task([start = std::move(start)]() mutable { return runner_thread(std::move(start)); });
        auto future = task.get_future();
        OwnedThread worker;
        try {
            worker = OwnedThread(std::thread([task = std::make_shared<decltype(task)>(std::move(task))] { (*task)(); }));
        } catch (std::exception const& e) {
            // std::thread throws when the system gives it no thread. The workspace is then treated
            // like a failed runner and waits for its next try.
            log_text(fmt::format("Could not start serving {}: {}", config.workspace, e.what()));
            set.ended[folder] = EndedRunner{config.helper_id, now, EndCode::failed};
            continue;
        }
        // Entered only once the thread exists; runners_lock, held throughout, hides the moment in
        // between from other callers.
        set.runners.emplace(folder, RunnerHandle{config.helper_id, stop, stop_calls, std::move(future), std::move(worker)});
    }

    // 6. Count.
    std::size_t active = 0;
    for (auto const& [folder, handle] : set.runners) active += handle.stop->load() ? 0 : 1;
    return active;
}

std::pair<bool, int> run_finished(RunnerSet& set) {
    {
        std::lock_guard lock(set.runners_lock);
        // A runner that has ended but is not yet reaped still counts, since its end code is not in
        // `ended` before the next pass.
        if (!set.runners.empty()) return {false, 0};
    }
    {
        std::lock_guard lock(set.ended_lock);
        // A removal outranks other ends: with one workspace removed and another failed, the code
        // is 3, not 1.
        for (auto const& [folder, ended] : set.ended)
            if (ended.code == EndCode::removed) return {true, 3};
        for (auto const& [folder, ended] : set.ended)
            if (ended.code != EndCode::stopped) return {true, static_cast<int>(ended.code)};
    }
    // No runner and no failure on record, yet a workspace this set would serve: the code is 4. The
    // paused folders play no part, as `selected` does not look at them.
    for (auto const& paired : paired_workspaces(set.home))
        if (selected(set, paired.dir.dir, paired.config)) return {true, 4};
    return {true, 0};
}

bool runner_is_active(RunnerSet& set, fs::path const& folder) {
    std::lock_guard lock(set.runners_lock);
    auto it = set.runners.find(folder);
    return it != set.runners.end() && !it->second.stop->load() && !finished(it->second.thread);
}

void stop_all_runners(RunnerSet& set) {
    std::lock_guard lock(set.runners_lock);
    for (auto& [folder, handle] : set.runners) stop_runner(folder, handle);
}

void close_runners(RunnerSet& set) {
    std::lock_guard lock(set.runners_lock);
    set.closed = true;
    for (auto& [folder, handle] : set.runners) stop_runner(folder, handle);
}

void pause_workspace(RunnerSet& set, fs::path const& folder) {
    {
        // The folder is entered before the runner is stopped. A pass that copied the paused
        // folders earlier holds runners_lock, so the stop below waits for it and catches a runner
        // it has just started; a later pass sees the pause.
        std::lock_guard lock(set.paused_lock);
        set.paused_folders.insert(folder);
    }
    std::lock_guard lock(set.runners_lock);
    if (auto it = set.runners.find(folder); it != set.runners.end()) stop_runner(folder, it->second);
}

bool wait_runner_ended(RunnerSet& set, fs::path const& folder, std::chrono::milliseconds limit) {
    return wait_runners(set, limit, [&](std::map<fs::path, RunnerHandle>& runners) {
        // A missing entry was reaped or never started. A ready future is enough too, so the wait
        // does not depend on anyone making passes.
        auto it = runners.find(folder);
        return it == runners.end() || finished(it->second.thread);
    });
}

bool wait_stopped_runners_ended(RunnerSet& set, std::chrono::milliseconds limit) {
    return wait_runners(set, limit, [](std::map<fs::path, RunnerHandle>& runners) {
        // Runners that still serve do not hold this up, and with no runners it is true at once.
        return std::ranges::all_of(runners, [](auto& entry) { return !entry.second.stop->load() || finished(entry.second.thread); });
    });
}

void resume_workspace(RunnerSet& set, fs::path const& folder) {
    std::lock_guard lock(set.paused_lock);
    // Starts nothing itself: the next pass does, if the workspace is still to be served.
    set.paused_folders.erase(folder);
}

void restart_after_update(fs::path const& home, fs::path const& program) {
    // All of this has to be done by hand and first, because std::_Exit runs no destructors and no
    // exit handlers. Its argument is evaluated before it is called, so start_updated_helper has
    // returned by the time the process ends.
    mark_all_stopped(home);
    stop_agents_supervisors();
    release_agent_locks();
    std::_Exit(start_updated_helper(program.parent_path()));
}

}  // namespace palvenor::helper
