#include "helper/src/link/run.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/src/agents/agents.h"
#include "helper/src/home/held.h"
#include "helper/src/home/registries.h"
#include "helper/src/home/log.h"
#include "helper/src/home/channel.h"
#include "helper/src/link/offers.h"
#include "helper/src/link/owned_thread.h"
#include "helper/src/link/runner_set.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "helper/src/link/update.h"
#include "helper/src/link/watcher.h"
#include "platform/system.h"
#include "workspace-paths/roots.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRemovedMessage = "The workspace removed this computer. Pair it again to use it.";

std::string whole_seconds(std::chrono::milliseconds wait) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// Sets a flag when the runner ends, however it ends.
struct SetOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~SetOnExit() { flag->store(true); }
};

// Waits, when the runner ends, for the agents thread that the flag above ends: nothing of a runner
// (no poll of its workspace, no write of its status) outlives it.
struct JoinOnExit {
    std::thread thread;
    ~JoinOnExit() {
        if (thread.joinable()) thread.join();
    }
};

// A thread of the runner with the sign that its body has returned.
struct WatchedThread {
    OwnedThread thread;
    std::future<void> ended;
};

WatchedThread spawn_owned(std::function<void()> body) {
    auto ended = std::make_shared<std::promise<void>>();
    auto sign = ended->get_future();
    auto thread = spawn_with_log_tag([body = std::move(body), ended] {
        body();
        ended->set_value();
    });
    return WatchedThread{OwnedThread(std::move(thread)), std::move(sign)};
}

// Joins the thread once its body has returned, waiting at most `limit` for that; else lets it go (a
// job worker, whose job the runner's stop lets go on to its end and report, or a watcher inside one
// long step such as an update's download).
void join_within(WatchedThread& owned, std::chrono::milliseconds limit) {
    if (!owned.ended.valid()) return;
    if (owned.ended.wait_for(limit) == std::future_status::ready) owned.thread.join();
    else owned.thread.let_go();
}

// The watcher and the job workers of one runner. At the runner's end (after its `done` flag is set) the
// watcher is woken from its pause between rounds and joined, and every worker whose job has ended is
// joined; a worker still running its job is let go.
class RunnerThreads {
public:
    explicit RunnerThreads(std::chrono::milliseconds watcher_end) : m_watcher_end(watcher_end) {}
    RunnerThreads(RunnerThreads const&) = delete;
    RunnerThreads& operator=(RunnerThreads const&) = delete;
    ~RunnerThreads() {
        m_wake_watcher.reset();
        join_within(m_watcher, m_watcher_end);
        for (auto& worker : m_workers) join_within(worker, std::chrono::milliseconds(0));
    }

    void start_watcher(WatchStart watch) {
        auto [wake, woken] = make_channel<std::monostate>();
        watch.wake = std::make_shared<Receiver<std::monostate>>(std::move(woken));
        m_watcher = spawn_owned([watch = std::move(watch)]() mutable { watch_loop(std::move(watch)); });
        m_wake_watcher = std::move(wake);
    }

    void start_worker(JobWork work) {
        start_thread([work = std::move(work)]() mutable { job_worker(std::move(work)); });
    }

    // A thread that ends like a job worker: joined at the runner's end once its body has returned.
    void start_thread(std::function<void()> body) {
        std::erase_if(m_workers, [](WatchedThread& worker) {
            if (worker.ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
            worker.thread.join();
            return true;
        });
        m_workers.push_back(spawn_owned(std::move(body)));
    }

private:
    std::chrono::milliseconds m_watcher_end;
    std::optional<Sender<std::monostate>> m_wake_watcher;   // dropped at the runner's end
    WatchedThread m_watcher;
    std::vector<WatchedThread> m_workers;
};

// What the runner shares, once online, with its watcher and its job workers.
struct RunnerShares {
    std::shared_ptr<LiveStatus> status;
    std::shared_ptr<ApiClient const> client;
    std::shared_ptr<Computer const> computer;
    std::shared_ptr<ActionsSetup const> setup;
    std::shared_ptr<Offers> offers;
    std::shared_ptr<Config const> config;
    std::shared_ptr<HeldFile> held;
    std::string helper_id;
    bool shared = false;
};

void log_served_elsewhere(RunnerStart const& start, std::uint32_t pid) {
    log_text(fmt::format("A helper already takes jobs from {} here (process {}): stop that one first.",
                         start.config.workspace, pid));
}

// 1. Another runner that serves the workspace already: one that holds the workspace's runner lock
// (taken here when the runner set did not hand it over, and held for the runner's life). Held here, the
// lock says that no other runner serves the workspace, whatever its status says: a live status of
// another process is one that process left when it ended unmarked (killed, say), and this runner takes
// over at once. A lock that cannot be made at all (a home that cannot be written) leaves the status
// alone to tell.
bool served_by_another_process(RunnerStart const& start, std::shared_ptr<platform::FileLock const>& lock) {
    if (!start.lock && !take_runner_lock_unless_held(start.workspace_dir, lock)) {
        auto pid = runner_lock_holder(start.workspace_dir);
        if (auto current = read_status(start.workspace_dir); pid == 0 && current && status_is_live(*current))
            pid = current->pid;
        log_served_elsewhere(start, pid);
        return true;
    }
    if (start.lock || lock) return false;
    auto current = read_status(start.workspace_dir);
    if (!current || current->pid == static_cast<std::uint32_t>(::getpid()) || !status_is_live(*current)) return false;
    log_served_elsewhere(start, current->pid);
    return true;
}

// 2. The first status, "starting".
std::shared_ptr<LiveStatus> announce(RunnerStart const& start, std::shared_ptr<platform::FileLock const> const& lock) {
    Status first;
    first.state = "starting";
    first.name = start.config.name;
    first.mode = start.config.mode;
    first.workspace = start.config.workspace;
    auto status = status_begin(start.workspace_dir, std::move(first), start.stop, start.options.timings.status, lock);
    // Said once: later writes that fail stay silent.
    if (!status->written() && !start.stop->load())
        log_text(fmt::format("Could not write {}: other helpers and `palvenor-helper status` cannot see that this one "
                             "takes jobs from {}.",
                             (start.workspace_dir / "status.json").string(), start.config.workspace));
    return status;
}

EndCode could_not_start(LiveStatus& status, std::string const& error) {
    log_text(fmt::format("Could not start: {}", error));
    set_state(status, "stopped", error);
    return EndCode::failed;
}

// 5. The workspace's first answer, asked again after each failure with a growing wait; or the runner's
// end, when it is stopped or removed first.
std::variant<SelfAnswer, EndCode> reach_workspace(RunnerStart const& start, ApiClient const& client, LiveStatus& status) {
    auto const& timings = start.options.timings;
    for (auto wait = timings.first_retry;;) {
        if (start.stop->load()) {
            set_state(status, "stopped", "");
            return EndCode::stopped;
        }
        auto answer = client.get_self(&start.stop_calls);
        if (answer) return std::move(*answer);
        if (answer.error().kind == ApiError::Kind::Removed) {
            on_removed(status);
            return EndCode::removed;
        }
        if (start.stop->load()) continue;   // the call was cut short by the stop
        auto const text = api_error_text(answer.error());
        log_text(fmt::format("{}. Trying again in {}s.", text, whole_seconds(wait)));
        set_state(status, "offline", text);
        start.stop_calls.sleep_for(wait);
        wait = std::min(wait * 2, timings.max_retry);
    }
}

// 7. A shared helper keeps its secret where the service account can read it.
void keep_shared_secret_in_file(RunnerStart const& start) {
    if (start.config.secret_store == "file") return;
    auto moved_config = start.config;
    auto moved = move_secret_to_file(WorkspaceDir{start.home, start.workspace_dir}, moved_config, start.secret);
    if (moved)
        log_text(fmt::format("This shared helper now keeps its secret in {}, readable only by this account, so it can run as a service.",
                             (start.workspace_dir / "secret").string()));
    else
        log_text(fmt::format("Could not move the secret out of the keychain: {}", moved.error().text));
}

// What step 9 found: the offers filled, the actions folder as seen, and the manifest built from them.
struct FirstOffers {
    std::shared_ptr<Offers> offers;
    ActionsSnapshot snapshot;
    std::vector<std::string> root_names;
    json::Value manifest;
};

// 9. What this computer offers.
FirstOffers gather_offers(RunnerStart const& start, SelfAnswer const& self, RunnerShares const& online) {
    auto const& services = start.options.services;
    FirstOffers found;
    found.offers = std::make_shared<Offers>();
    found.snapshot = services.snapshot_actions_folder(*online.setup);
    auto listed = services.list_apps(start.home, online.computer->apps, self.apps);
    auto scan = services.script_env(*online.setup, *online.computer);
    log_offer_notes(scan, online.shared);
    auto const roots = paths::roots_from_items(self.roots, platform::system_key(), start.config.roots);
    found.root_names = paths::present_root_names(roots);
    auto mounts = services.network_mounts();
    auto& offers = *found.offers;
    std::lock_guard lock(offers.mutex);
    offers.apps = std::make_shared<std::vector<App> const>(offered_apps(listed, online.computer->hidden_apps));
    offers.listed_apps = std::move(listed);
    offers.actions = std::make_shared<ActionScan const>(std::move(scan));
    offers.root_names = found.root_names;
    offers.mounts = std::move(mounts);
    offers.workspace_apps = self.apps;
    found.manifest = build_manifest(offers, online.shared, services);
    return found;
}

// 10, 11. Publish, then the status and the log line "Online as ...".
void publish_and_go_online(RunnerStart const& start, RunnerShares const& online, FirstOffers const& found,
                           std::string const& helper_name) {
    if (auto published = publish_manifest(*online.client, start.home, found.manifest, start.options.services); !published)
        log_text(fmt::format("Could not publish what this computer offers: {}", api_error_text(published.error())));

    std::size_t app_count = 0, action_count = 0;
    {
        std::lock_guard lock(online.offers->mutex);
        status_online(*online.status, *online.offers);
        app_count = online.offers->apps->size();
        action_count = online.offers->actions->actions.size();
    }
    log_text(fmt::format("Online as {} ({}) for {}. {} app(s) found, {} action(s) in {}, {}. Waiting for jobs; press Ctrl-C to stop.",
                         helper_name, online.shared ? "shared" : "personal", start.config.workspace, app_count,
                         action_count, online.setup->actions_folder.string(), roots_seen_text(found.root_names)));
}

// 13. Agents, for a personal helper only.
void start_personal_agents(RunnerStart const& start, RunnerShares const& online, std::shared_ptr<std::atomic<bool>> const& done,
                  JoinOnExit& agents) {
    if (online.shared) return;
    try {
        agents.thread = start_agents_thread(start.home, start.workspace_dir, start.config, start.secret, start.stop,
                                            done, online.status, start.options.agents);
    } catch (std::exception const& e) {
        log_text(fmt::format("Could not start the agents: {}", e.what()));
    }
}

// 14. The watcher.
void start_watcher(RunnerStart const& start, RunnerShares const& online, ActionsSnapshot snapshot,
                   std::optional<fs::path> const& program, std::shared_ptr<std::atomic<bool>> const& done,
                   RunnerThreads& threads) {
    WatchStart watch{.home = start.home,
                     .workspace_dir = start.workspace_dir,
                     .setup = online.setup,
                     .snapshot = std::move(snapshot),
                     .program = program,
                     .status = online.status,
                     .stop = start.stop,
                     .done = done,
                     .update_switch = start.update_switch,
                     .restart_switch = start.restart_switch,
                     .client = online.client,
                     .config = online.config,
                     .computer = online.computer,
                     .offers = online.offers,
                     .shared = online.shared,
                     .options = start.options};
    try {
        threads.start_watcher(std::move(watch));
    } catch (std::exception const& e) {
        log_text(fmt::format("Could not start watching for changes: {}", e.what()));
    }
}

// The count of the workspace's jobs running in this process, shared by its runner and the jobs of
// its earlier runners that still run (a stopped runner's jobs run on to their end), so that the limit
// of jobs at once holds across them.
std::shared_ptr<std::atomic<unsigned>> workspace_running_jobs(fs::path const& workspace_dir) {
    static std::mutex lock;
    static std::map<fs::path, std::weak_ptr<std::atomic<unsigned>>> counts;
    std::lock_guard hold(lock);
    std::erase_if(counts, [](auto const& entry) { return entry.second.expired(); });
    auto& count = counts[workspace_dir];
    auto shared = count.lock();
    if (!shared) count = shared = std::make_shared<std::atomic<unsigned>>(0);
    return shared;
}

// The job loop's state across polls.
struct JobLoop {
    std::shared_ptr<std::atomic<unsigned>> running_jobs;
    bool outage = false;
    std::chrono::milliseconds wait{};
};

EndCode stop_taking_jobs(LiveStatus& status) {
    log_text("Stopped: no new jobs.");
    set_state(status, "stopped", "");
    return EndCode::stopped;
}

// A claimed job on a worker thread of its own, with the offers as they are now.
void start_job(RunnerStart const& start, RunnerShares const& online, JobLoop& loop, RunnerThreads& threads,
               std::string const& job_id, JobRecord job, std::shared_ptr<HeldJob> held) {
    loop.running_jobs->fetch_add(1);
    process_running_jobs().fetch_add(1);
    JobWork work{.home = start.home,
                 .helper_id = online.helper_id,
                 .job = std::move(job),
                 .apps = nullptr,
                 .setup = online.setup,
                 .scan = nullptr,
                 .computer = online.computer,
                 .client = online.client,
                 .config = online.config,
                 .status = online.status,
                 .running_jobs = loop.running_jobs,
                 .shared = online.shared,
                 .timings = start.options.timings.job,
                 .run_action = start.options.services.run_action,
                 .stop = start.stop,
                 .held = held};
    {
        std::lock_guard lock(online.offers->mutex);
        work.apps = online.offers->apps;
        work.scan = online.offers->actions;
    }
    try {
        threads.start_worker(std::move(work));
    } catch (std::exception const& e) {
        // No thread: the job stays claimed and held, for the next runner or run to finish.
        loop.running_jobs->fetch_sub(1);
        process_running_jobs().fetch_sub(1);
        release_held_job(held);
        log_text(fmt::format("Could not start job {}: {}", job_id, e.what()));
    }
}

// A poll that failed: the runner's end when the workspace removed this computer; else an outage, said
// once, and a wait that grows with each failure.
std::optional<EndCode> poll_failed(RunnerStart const& start, LiveStatus& status, JobLoop& loop, ApiError const& error) {
    if (error.kind == ApiError::Kind::Removed) {
        on_removed(status);
        return EndCode::removed;
    }
    if (!loop.outage) {
        auto const text = api_error_text(error);
        log_text(fmt::format("{}. Retrying until the workspace answers.", text));
        set_state(status, "offline", text);
        loop.outage = true;
    }
    start.stop_calls.sleep_for(loop.wait);
    loop.wait = std::min(loop.wait * 2, start.options.timings.max_retry);
    return std::nullopt;
}

// An offered job claimed and started; the runner's end when the workspace removed this computer.
std::optional<EndCode> claim_offered_job(RunnerStart const& start, RunnerShares const& online, JobLoop& loop,
                                         RunnerThreads& threads, json::Value const& offered) {
    auto const job_id = json::string_or_empty(offered, "id");
    auto claim = begin_job_claim();
    if (!claim) return std::nullopt;   // the process stops: the offer stays with the workspace
    auto claimed = online.client->claim_job(job_id);
    if (!claimed) {
        if (claimed.error().kind == ApiError::Kind::Removed) {
            on_removed(*online.status);
            return EndCode::removed;
        }
        log_text(fmt::format("Could not take job {}: {}", job_id, api_error_text(claimed.error())));
        return std::nullopt;
    }
    if (!*claimed) return std::nullopt;   // lost to another helper or withdrawn
    start_job(start, online, loop, threads, job_id, std::move(**claimed), claim->hold(job_id, online.client, online.held));
    return std::nullopt;
}

// One poll of the job loop and what follows from its answer; the runner's end code when it ends here.
std::optional<EndCode> poll_once(RunnerStart const& start, RunnerShares const& online, JobLoop& loop,
                                 RunnerThreads& threads) {
    auto const& timings = start.options.timings;
    auto& status = *online.status;
    if (start.stop->load()) return stop_taking_jobs(status);
    // The process ends within its stop: no more polls, and the status is left to the stop.
    if (jobs_stopping()) {
        std::this_thread::sleep_for(timings.full_wait);
        return std::nullopt;
    }
    status_heartbeat(status);
    if (loop.running_jobs->load() >= timings.max_jobs) {
        std::this_thread::sleep_for(timings.full_wait);
        return std::nullopt;
    }
    auto offer = online.client->next_job(timings.poll_wait_seconds, &start.stop_calls);
    if (!offer) {
        // A poll that the stop cut short is no outage.
        if (offer.error().kind != ApiError::Kind::Removed && start.stop->load()) return stop_taking_jobs(status);
        return poll_failed(start, status, loop, offer.error());
    }
    if (loop.outage) {
        log_text("Back online.");
        set_state(status, "online", "");
        loop.outage = false;
    }
    loop.wait = timings.first_retry;
    if (offer->kind == JobOffer::Kind::Nothing) return std::nullopt;
    if (offer->kind == JobOffer::Kind::Recheck) {
        request_agents_refresh(start.config.workspace);
        return std::nullopt;
    }
    if (start.stop->load()) return stop_taking_jobs(status);
    return claim_offered_job(start, online, loop, threads, offer->job);
}

// 1b. What earlier runs of the workspace left: their actions' groups ended, their jobs taken over to be
// finished once this runner is online; a file that cannot be read is said and removed.
std::shared_ptr<HeldFile> take_over_earlier_runs(RunnerStart const& start) {
    auto held = HeldFile::of(start.workspace_dir);
    auto const earlier = take_earlier_runs(*held);
    for (auto const& unreadable : earlier.unreadable)
        log_text(fmt::format("Could not read what an earlier run held ({}); the jobs it held are left to the workspace.",
                             unreadable));
    if (earlier.groups_ended > 0)
        log_text(fmt::format("Ended {} action(s) that an earlier run left running.", earlier.groups_ended));
    return held;
}

// 11b. The jobs that no worker reports, before any new job is taken.
void report_left(RunnerStart const& start, RunnerShares const& online, RunnerThreads& threads) {
    report_left_jobs(online.held, online.client, start.options.timings.job, start.stop,
                     [&threads](std::function<void()> body) { threads.start_thread(std::move(body)); });
}

// The job loop: polls for jobs until the runner is stopped or removed.
EndCode take_jobs(RunnerStart const& start, RunnerShares const& online, RunnerThreads& threads) {
    JobLoop loop;
    loop.running_jobs = workspace_running_jobs(start.workspace_dir);
    loop.wait = start.options.timings.first_retry;
    for (;;)
        if (auto end = poll_once(start, online, loop, threads)) return *end;
}

}  // namespace

std::string roots_seen_text(std::vector<std::string> const& names) {
    if (names.empty()) return "no storage roots seen";
    return fmt::format("storage roots seen: {}", fmt::join(names, ", "));
}

void on_removed(LiveStatus& status) {
    set_state(status, "removed", kRemovedMessage);
    auto const workspace = status_snapshot(status).workspace;
    log_text(fmt::format("This helper is no longer paired with {} (it was removed). Pair it again with: palvenor-helper pair {}",
                         workspace, workspace));
}

EndCode run_workspace(RunnerStart const& start) {
    auto const& config = start.config;
    auto const& services = start.options.services;
    std::shared_ptr<platform::FileLock const> lock;   // released last, once everything below has ended
    auto const done = std::make_shared<std::atomic<bool>>(false);
    JoinOnExit agents;                                          // joined after `done` is set, below
    RunnerThreads threads(start.options.timings.watcher_end);   // likewise
    SetOnExit mark_done{done};

    if (served_by_another_process(start, lock)) return EndCode::served_elsewhere;   // 1
    RunnerShares online;
    online.held = take_over_earlier_runs(start);   // 1b
    online.status = announce(start, start.lock ? start.lock : lock);   // 2
    auto& status = *online.status;

    // 3, 4. The client and the computer's settings.
    auto made = api_client(config.workspace, start.secret, start.options.api);
    if (!made) return could_not_start(status, made.error().text);
    online.client = std::make_shared<ApiClient const>(std::move(*made));
    auto computer_read = load_computer(start.home);
    if (!computer_read) return could_not_start(status, computer_read.error().text);
    online.computer = std::make_shared<Computer const>(std::move(*computer_read));

    auto reached = reach_workspace(start, *online.client, status);   // 5
    if (auto const* end = std::get_if<EndCode>(&reached)) return *end;
    auto const& self = std::get<SelfAnswer>(reached);

    // 6. Identity.
    online.shared = json::string_or_empty(self.helper, "mode") == "shared";
    status_set_identity(status, self.helper);
    online.helper_id = json::string_or_empty(self.helper, "id");
    auto const helper_name = json::string_or_empty(self.helper, "name");

    if (online.shared) keep_shared_secret_in_file(start);   // 7

    // 8. The actions folder.
    auto setup_made = services.actions_dir(start.home, start.workspace_dir, config, *online.computer);
    if (!setup_made) return could_not_start(status, setup_made.error().text);
    online.setup = std::make_shared<ActionsSetup const>(std::move(*setup_made));

    auto found = gather_offers(start, self, online);   // 9
    online.offers = found.offers;
    publish_and_go_online(start, online, found, helper_name);   // 10, 11

    // 12. A copy that an earlier update left behind, beside the program its runner set recorded.
    auto const program = recorded_program_path();
    if (program) remove_old_program(*program);

    online.config = std::make_shared<Config const>(config);
    start_personal_agents(start, online, done, agents);   // 13
    start_watcher(start, online, std::move(found.snapshot), program, done, threads);   // 14
    report_left(start, online, threads);   // 11b
    return take_jobs(start, online, threads);
}

}  // namespace palvenor::helper
