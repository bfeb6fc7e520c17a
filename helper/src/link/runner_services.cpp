/*
 * Binds the apps-and-actions functions to the table of callbacks through which runners reach them,
 * and puts that table into the options of three ways into the runner code. Each of these only
 * fills in the services and hands over to the general overload, where the work is done.
 */
#include "helper/src/link/runner_services.h"

#include "helper/src/actions/action_env.h"
#include "helper/src/actions/actions.h"
#include "helper/src/actions/app_icons.h"
#include "helper/src/actions/apps.h"
#include "helper/src/actions/mounts.h"
#include "helper/src/actions/scripts.h"

namespace palvenor::helper {

RunnerServices real_runner_services() {
    // apply_update, newer_build_ready and restart_after_update stay empty on purpose, which
    // selects the real ones. The other members need a value here, as calling an empty
    // std::function throws.
    RunnerServices s;
    s.actions_dir = [](auto const& home, auto const& dir, Config const& config, Computer const& computer) {
        return actions_dir(home, dir, config, computer);
    };
    s.snapshot_actions_folder = [](ActionsSetup const& setup) { return snapshot_actions_folder(setup); };
    s.list_apps = [](auto const& home, auto const& added, json::Value const& declared) {
        return list_apps(home, added, declared);
    };
    s.script_env = [](ActionsSetup const& setup, Computer const& computer) { return script_env(setup, computer); };
    s.list_actions = [](std::size_t apps, bool shared, std::vector<ActionDecl> const& declared) {
        return list_actions(apps, shared, declared);
    };
    s.network_mounts = [] { return network_mounts(); };
    s.read_cached_icon = [](auto const& home, std::string const& id) { return read_cached_icon(home, id); };
    s.app_json = [](App const& app) { return app_json(app); };
    s.mount_json = [](Mount const& mount) { return mount_json(mount); };
    s.run_action = [](JobRecord const& job, ActionContext const& context) { return run_action(job, context); };
    s.kill_running_actions = [] { kill_running_actions(); };
    return s;
}

int run_command(std::filesystem::path const& home, std::optional<std::string> const& workspace) {
    RunCommandOptions options;
    options.set.runner.services = real_runner_services();
    // The third argument selects the overload with the loop; without it this function would call
    // itself.
    return run_command(home, workspace, options);
}

std::unique_ptr<RunnerSet> new_run_context(std::filesystem::path home, ServeMode serve_mode,
                                           std::optional<std::filesystem::path> only) {
    RunnerSetOptions options;
    options.runner.services = real_runner_services();
    return new_run_context(std::move(home), serve_mode, std::move(only), std::move(options));
}

void service_worker(Sender<ServiceEvent> events, std::filesystem::path const& home,
                    RunCommandOptions options) {
    // Replaces whatever services the caller's options held, and must come before run_command,
    // which takes kill_running_actions from them for the interrupt handler.
    options.set.runner.services = real_runner_services();
    auto const code = run_command(home, std::nullopt, options);
    events.send(ServiceEvent{ServiceEvent::Kind::Finished, code});
    events.reset();
}

}  // namespace palvenor::helper
