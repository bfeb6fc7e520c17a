#include "helper/src/link/run.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/src/agents/agents.h"
#include "helper/src/agents/registries.h"
#include "helper/src/home/log.h"
#include "helper/src/link/offers.h"
#include "helper/src/link/runner_set.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "helper/src/cli/update.h"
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
    auto const& timings = start.options.timings;
    auto services = start.options.services;
    auto const& stop = *start.stop;
    auto const done = std::make_shared<std::atomic<bool>>(false);
    JoinOnExit agents;  // joined after `done` is set, below
    SetOnExit mark_done{done};

    // 1. Keep out of another process's way.
    if (auto current = read_status(start.workspace_dir);
        current && current->pid != static_cast<std::uint32_t>(::getpid()) && status_is_live(*current)) {
        log_text(fmt::format("A helper already takes jobs from {} here (process {}): stop that one first.",
                             config.workspace, current->pid));
        return EndCode::served_elsewhere;
    }

    // 2. Announce.
    Status first;
    first.state = "starting";
    first.name = config.name;
    first.mode = config.mode;
    first.workspace = config.workspace;
    auto status = status_begin(start.workspace_dir, std::move(first), start.stop, timings.status);

    auto could_not_start = [&](std::string const& error) {
        log_text(fmt::format("Could not start: {}", error));
        set_state(*status, "stopped", error);
        return EndCode::failed;
    };

    // 3, 4. The client and the computer's settings.
    auto made = api_client(config.workspace, start.secret, start.options.api);
    if (!made) return could_not_start(made.error().text);
    auto const client = std::make_shared<ApiClient const>(std::move(*made));
    auto computer_read = load_computer(start.home);
    if (!computer_read) return could_not_start(computer_read.error().text);
    auto const computer = std::make_shared<Computer const>(std::move(*computer_read));

    // 5. Reach the workspace.
    SelfAnswer self;
    for (auto wait = timings.first_retry;;) {
        if (stop.load()) {
            set_state(*status, "stopped", "");
            return EndCode::stopped;
        }
        auto answer = client->get_self();
        if (answer) {
            self = std::move(*answer);
            break;
        }
        if (answer.error().kind == ApiError::Kind::Removed) {
            on_removed(*status);
            return EndCode::removed;
        }
        auto const text = api_error_text(answer.error());
        log_text(fmt::format("{}. Trying again in {}s.", text, whole_seconds(wait)));
        set_state(*status, "offline", text);
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, timings.max_retry);
    }

    // 6. Identity.
    bool const shared = json::string_or_empty(self.helper, "mode") == "shared";
    status_set_identity(*status, self.helper);
    auto const helper_id = json::string_or_empty(self.helper, "id");
    auto const helper_name = json::string_or_empty(self.helper, "name");

    // 7. A shared helper keeps its secret where the service account can read it.
    if (shared && config.secret_store != "file") {
        auto moved_config = config;
        auto moved = move_secret_to_file(WorkspaceDir{start.home, start.workspace_dir}, moved_config, start.secret);
        if (moved)
            log_text(fmt::format("This shared helper now keeps its secret in {}, readable only by this account, so it can run as a service.",
                                 (start.workspace_dir / "secret").string()));
        else
            log_text(fmt::format("Could not move the secret out of the keychain: {}", moved.error().text));
    }

    // 8. The actions folder.
    auto setup_made = services.actions_dir(start.home, start.workspace_dir, config, *computer);
    if (!setup_made) return could_not_start(setup_made.error().text);
    auto const setup = std::make_shared<ActionsSetup const>(std::move(*setup_made));

    // 9. What this computer offers.
    auto offers = std::make_shared<Offers>();
    auto snapshot = services.snapshot_actions_folder(*setup);
    auto listed = services.list_apps(start.home, computer->apps, self.apps);
    auto scan = services.script_env(*setup, *computer);
    log_offer_notes(scan, shared);
    auto const roots = paths::roots_from_items(self.roots, platform::system_key(), config.roots);
    auto root_names = paths::present_root_names(roots);
    auto mounts = services.network_mounts();
    json::Value manifest;
    {
        std::lock_guard lock(offers->mutex);
        offers->apps = std::make_shared<std::vector<App> const>(offered_apps(listed, computer->hidden_apps));
        offers->listed_apps = std::move(listed);
        offers->actions = std::make_shared<ActionScan const>(std::move(scan));
        offers->root_names = root_names;
        offers->mounts = std::move(mounts);
        offers->workspace_apps = self.apps;
        manifest = build_manifest(*offers, shared, services);
    }

    // 10. Publish.
    if (auto published = publish_manifest(*client, start.home, manifest, services); !published)
        log_text(fmt::format("Could not publish what this computer offers: {}", api_error_text(published.error())));

    // 11. Online.
    std::size_t app_count = 0, action_count = 0;
    {
        std::lock_guard lock(offers->mutex);
        status_online(*status, *offers);
        app_count = offers->apps->size();
        action_count = offers->actions->actions.size();
    }
    log_text(fmt::format("Online as {} ({}) for {}. {} app(s) found, {} action(s) in {}, {}. Waiting for jobs; press Ctrl-C to stop.",
                         helper_name, shared ? "shared" : "personal", config.workspace, app_count, action_count,
                         setup->actions_folder.string(), roots_seen_text(root_names)));

    // 12. A copy that an earlier update left behind, beside the program its runner set recorded.
    auto const program = recorded_program_path();
    if (program) remove_old_program(*program);

    // 13. Agents, for a personal helper only.
    auto const config_copy = std::make_shared<Config const>(config);
    if (!shared) {
        try {
            agents.thread = start_agents_thread(start.home, start.workspace_dir, config, start.secret, start.stop, done,
                                                status, start.options.agents);
        } catch (std::exception const& e) {
            log_text(fmt::format("Could not start the agents: {}", e.what()));
        }
    }

    // 14. The watcher.
    WatchStart watch{.home = start.home,
                     .workspace_dir = start.workspace_dir,
                     .setup = setup,
                     .snapshot = std::move(snapshot),
                     .program = program,
                     .status = status,
                     .stop = start.stop,
                     .done = done,
                     .update_switch = start.update_switch,
                     .restart_switch = start.restart_switch,
                     .client = client,
                     .config = config_copy,
                     .computer = computer,
                     .offers = offers,
                     .shared = shared,
                     .options = start.options};
    try {
        spawn_with_log_tag([watch = std::move(watch)]() mutable { watch_loop(std::move(watch)); }).detach();
    } catch (std::exception const& e) {
        log_text(fmt::format("Could not start watching for changes: {}", e.what()));
    }

    // The job loop.
    auto const running_jobs = std::make_shared<std::atomic<unsigned>>(0);
    bool outage = false;
    auto wait = timings.first_retry;
    auto stop_step = [&] {
        log_text("Stopped: no new jobs.");
        set_state(*status, "stopped", "");
        return EndCode::stopped;
    };
    for (;;) {
        if (stop.load()) return stop_step();
        status_heartbeat(*status);
        if (running_jobs->load() >= timings.max_jobs) {
            std::this_thread::sleep_for(timings.full_wait);
            continue;
        }
        auto offer = client->next_job(timings.poll_wait_seconds);
        if (!offer) {
            if (offer.error().kind == ApiError::Kind::Removed) {
                on_removed(*status);
                return EndCode::removed;
            }
            if (!outage) {
                auto const text = api_error_text(offer.error());
                log_text(fmt::format("{}. Retrying until the workspace answers.", text));
                set_state(*status, "offline", text);
                outage = true;
            }
            std::this_thread::sleep_for(wait);
            wait = std::min(wait * 2, timings.max_retry);
            continue;
        }
        if (outage) {
            log_text("Back online.");
            set_state(*status, "online", "");
            outage = false;
        }
        wait = timings.first_retry;
        if (offer->kind == JobOffer::Kind::Nothing) continue;
        if (offer->kind == JobOffer::Kind::Recheck) {
            request_agents_refresh(config.workspace);
            continue;
        }
        if (stop.load()) return stop_step();
        auto const job_id = json::string_or_empty(offer->job, "id");
        auto claimed = client->claim_job(job_id);
        if (!claimed) {
            if (claimed.error().kind == ApiError::Kind::Removed) {
                on_removed(*status);
                return EndCode::removed;
            }
            log_text(fmt::format("Could not take job {}: {}", job_id, api_error_text(claimed.error())));
            continue;
        }
        if (!*claimed) continue;   // lost to another helper or withdrawn
        running_jobs->fetch_add(1);
        process_running_jobs().fetch_add(1);
        JobWork work{.home = start.home,
                     .helper_id = helper_id,
                     .job = std::move(**claimed),
                     .apps = nullptr,
                     .setup = setup,
                     .scan = nullptr,
                     .computer = computer,
                     .client = client,
                     .config = config_copy,
                     .status = status,
                     .running_jobs = running_jobs,
                     .shared = shared,
                     .timings = timings.job,
                     .run_action = services.run_action};
        {
            std::lock_guard lock(offers->mutex);
            work.apps = offers->apps;
            work.scan = offers->actions;
        }
        try {
            spawn_with_log_tag([work = std::move(work)]() mutable { job_worker(std::move(work)); }).detach();
        } catch (std::exception const& e) {
            // No thread: the job stays claimed; the workspace ends it in its own time.
            running_jobs->fetch_sub(1);
            process_running_jobs().fetch_sub(1);
            log_text(fmt::format("Could not start job {}: {}", job_id, e.what()));
        }
    }
}

}  // namespace palvenor::helper
