#include "tray/app/entry.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "helper/src/actions/scripts.h"
#include "helper/src/agents/lock.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "helper/src/home/migrate.h"
#include "helper/src/link/interrupt.h"
#include "helper/src/link/job.h"
#include "helper/src/link/runner_services.h"
#include "tray/app/options.h"
#include "tray/app/setup.h"
#include "tray/app/updates.h"
#include "tray/core/context.h"
#include "tray/core/runtime.h"
#include "tray/core/threads.h"
#include "tray/serve/dispatch.h"

namespace palvenor::tray {

namespace {

// Everything a running app is made of. The tray thread and the runners' threads are never joined, so a
// running app is never taken apart: it stays until the process ends.
struct RunningApp {
    std::unique_ptr<AppState> state;
    AppContext context;
    Runtime runtime;
    App app;
    RunningApp(std::unique_ptr<AppState> s, AppContext c, DesktopShell& shell)
        : state(std::move(s)), context(std::move(c)), app{shell, *state, runtime, context, update_hooks()} {}
};

RunningApp& keep_running(std::unique_ptr<RunningApp> running) {
    static auto* const kept = new std::vector<std::unique_ptr<RunningApp>>();
    static std::mutex lock;
    std::lock_guard held(lock);
    kept->push_back(std::move(running));
    return *kept->back();
}

void to_stderr(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }
}  // namespace

std::unique_ptr<AppState> app_state_new(std::filesystem::path const& home, AppOptions options) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    helper::open_log(home, helper::Quiet::No);
    if (auto moved = helper::migrate_layout(home); !moved)
        helper::log_text(fmt::format("Could not move this helper's pairing to its workspace's folder: {}", moved.error().text));
    auto state = std::make_unique<AppState>();
    state->home = home;
    auto runners = options.runners;
    runners.runner.services = helper::real_runner_services();
    state->run = helper::new_run_context(home, helper::ServeMode::all, std::nullopt, std::move(runners));
    state->options = std::move(options);
    state->hostname = helper::computer_name();
    return state;
}

bool has_pairings(AppState const& state) { return !helper::paired_workspaces(state.home).empty(); }

void on_app_exit(App& app) {
    // The tray thread begins no pass from now on; one under way starts no newer version.
    app.state.exiting = true;
    // Closed, not only stopped: a pass under way would start them again.
    helper::close_runners(*app.state.run);
    // As at the end of `run`: no action starts from here, the running ones are killed, and every job
    // still held is finished, or kept for the next run with a line that says so.
    helper::stop_jobs([] { helper::kill_running_actions(); });
    // Agent hosts and their adapters end before their locks go, as at the end of `run`.
    auto const& agents = app.state.run->options.runner.agents;
    helper::stop_agents_supervisors(agents ? agents->exit_wait : helper::SupervisorLimits{}.exit_wait);
    helper::release_agent_locks();
}

int app_main(std::vector<std::string> const& words, DesktopShell& shell, AppOptions options) {
    bool const hidden = words.size() > 1 && words[1] == "--hidden";
    auto state = app_state_new(helper::helper_home(), std::move(options));
    bool const visible = !(hidden && has_pairings(*state));

    auto context = build_context();
    if (!context) {
        to_stderr(context.error().text);
        return kStartFailedExitCode;
    }
    (void)helper::install_interrupt_handler(state->home, [] { helper::kill_running_actions(); });
    auto& app = keep_running(std::make_unique<RunningApp>(std::move(state), std::move(*context), shell)).app;
    ShellHooks hooks{
        .setup = [&app, visible, &words] { return setup_app(app, visible, words); },
        .second_instance = [&app](std::vector<std::string> const& argv, std::string const& cwd) {
            on_second_instance(app, argv, cwd);
        },
        .exit_requested = [](std::optional<int> code) { return code.has_value(); },
        .window_close = [&app](std::string_view window) { hide_on_close(app, window); },
        .exiting = [&app] { on_app_exit(app); },
        .page_call = [&app](PageCall call) { serve_page_call(app, std::move(call)); },
        .page_files = &app.context.page_files,
        .window_icon = app.context.window_icon ? &*app.context.window_icon : nullptr,
    };
    auto ran = shell.run(std::move(hooks));
    if (!ran) return start_failed(ran.error());
    return *ran;
}

int start_failed(Error const& error) {
    to_stderr(fmt::format("could not start Palvenor Helper: {}", error.text));
    return kStartFailedExitCode;
}

}  // namespace palvenor::tray
