/*
 * Runs update checks and moves the app over to a newer version, either at a person's request or
 * from the tray thread. Both ways need the program's path, a newer build that is ready and its
 * installed folder before they arrange a relaunch. The relaunch waits for this process to end, so
 * a request to exit follows it. The operations come from a replaceable set that is guarded by a
 * lock.
 */
#include "tray/app/updates.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "helper/src/home/registries.h"
#include "helper/src/link/update.h"
#include "helper/src/home/log.h"
#include "platform/program.h"
#include "platform/successor.h"
#include "tray/app/options.h"
#include "tray/core/state.h"
#include "tray/core/runtime.h"
#include "tray/core/threads.h"

namespace palvenor::tray {

namespace {

std::mutex g_steps_lock;
std::optional<UpdateSteps> g_steps;

// Answers a copy, so the caller runs the operations without holding the lock and keeps one
// consistent set even if another is put in meanwhile.
UpdateSteps steps() {
    std::lock_guard lock(g_steps_lock);
    return g_steps ? *g_steps : real_update_steps();
}

std::expected<void, Error> relaunch_app(std::filesystem::path const& program, std::vector<std::string> const& words) {
    std::vector<std::string> argv{program.string()};
    // The program's path is word zero, so a relaunch with "--hidden" puts that word at index 1,
    // where app_main looks for it.
    argv.insert(argv.end(), words.begin(), words.end());
    return platform::start_after_exit(argv, helper::UpdateSettings{}.successor_wait);
}

}  // namespace

UpdateSteps real_update_steps() {
    return UpdateSteps{
        .program = [] { return platform::program_path(); },
        .installed_folder = [](std::filesystem::path const& p) { return helper::installed_folder(p); },
        .newer_build_ready = [](std::filesystem::path const& p) { return helper::newer_build_ready(p); },
        .anything_running = [] { return helper::anything_running(); },
        .relaunch = relaunch_app,
    };
}

void set_update_steps(UpdateSteps steps) {
    std::lock_guard lock(g_steps_lock);
    g_steps = std::move(steps);
}

void update_check(App& app) {
    auto program = steps().program();
    if (!program) return;
    // On the runtime's pool, which joins it at the runtime's end.
    try {
        // The home and the program's path are copied into the task, so it holds no reference to
        // the app.
        app.runtime.post_blocking([home = app.state.home, program = *program] { update_check_thread(home, program); });
    } catch (std::system_error const&) {
        // No thread: no check this time; the person can ask again.
    }
}

void restart_to_update(App& app) {
    auto const s = steps();
    auto const program = s.program();
    if (!program) return;
    auto const installed = s.installed_folder(*program);
    if (!installed) return;
    if (!s.newer_build_ready(*program)) return;
    // While something runs, no new version is started from here: the request is passed on and the
    // app stays up.
    if (s.anything_running()) {
        helper::restart_when_idle();
        return;
    }
    helper::log_text("A person asked for the newer version; starting it.");
    // The return on a failure skips the exit below, so the person keeps the running version. The
    // error is remembered, not just logged as in the automatic start.
    if (auto started = s.relaunch(*installed, {}); !started) {
        helper::remember_restart_error(fmt::format("Could not start the new version: {}", started.error().text));
        return;
    }
    app.shell.exit(0);
}

void launch_newer_version(App& app) {
    auto const s = steps();
    auto const program = s.program();
    if (!program) return;
    if (!s.newer_build_ready(*program)) return;
    if (app.shell.main_visible()) return;
    if (!helper::wait_until_idle(app.state.options.quiet)) return;
    // The window may have been opened during the quiet period, so its visibility is asked a second
    // time before anything is started.
    if (app.shell.main_visible()) return;
    auto const installed = s.installed_folder(*program);
    if (!installed) return;
    // A person who quit meanwhile wants the app gone, not started again.
    if (app.state.exiting) return;
    helper::log_text("A newer version is in place; starting it.");
    if (auto started = s.relaunch(*installed, {"--hidden"}); !started) {
        helper::log_text(fmt::format("Could not start the new version: {}", started.error().text));
        return;
    }
    app.shell.exit(0);
}

AppHooks update_hooks() { return AppHooks{.update_check = update_check, .update_restart = restart_to_update}; }

}  // namespace palvenor::tray
