/*
 * Unpairs or renames the workspace picked by the page's first argument. Unpairing keeps a fixed
 * order: remove the service when its last shared workspace leaves, pause the runner, stop a
 * matching pairing, wait for the runner and unpair on the blocking pool, resume, then settle start
 * at login. A failed service removal ends the command before the workspace is touched. Exceptions
 * from the pool's work become failure texts.
 */
#include "tray/commands/unpair.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "helper/src/cli/cli.h"
#include "helper/src/link/service.h"
#include "helper/src/home/home.h"
#include "helper/src/link/pairing.h"
#include "helper/src/link/runner_set.h"
#include "tray/commands/pairing.h"
#include "tray/commands/service.h"
#include "tray/core/runtime.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

// How long an unpairing waits for the workspace's stopped runner to end before its files go.
constexpr std::chrono::milliseconds kRunnerEndWait{5'000};

PageAnswer unpair_failure(std::string text) { return std::unexpected(json::Value(std::move(text))); }

}  // namespace

// Hands out a reference to one process-wide function, so assigning to it changes the check
// unpair_command makes; the first call there fetches it and the second runs it.
std::function<bool()>& service_installed_check() {
    static std::function<bool()> check = [] { return helper::service_installed(); };
    return check;
}

Task<PageAnswer> unpair_command(App& app, PageArgs args) {
    auto& state = app.state;
    auto picked = helper::pick_workspace(state.home, args.text(0));
    if (!picked) co_return unpair_failure(picked.error().text);
    auto const home = state.home;

    if (helper::is_shared(picked->config) && service_installed_check()()) {
        auto const paired = helper::paired_workspaces(home);
        auto const shared = std::ranges::count_if(paired, [](auto const& p) { return helper::is_shared(p.config); });
        // The count includes the workspace being unpaired: 1 means it is the last shared one,
        // while with 2 the service stays for the other.
        if (shared == 1) {
            std::expected<void, Error> removed;
            try {
                removed = co_await run_blocking(app.runtime, [home, limits = app.state.periods.elevation] { return service_remove_elevated(home, limits); });
            } catch (...) {
                removed = fail(background_stop_text(std::current_exception()));
            }
            // A dismissed prompt ends here too, with the pairing and its runner untouched.
            if (!removed) co_return unpair_failure(removed.error().text);
        }
    }

    auto const folder = picked->dir.dir;
    helper::pause_workspace(*state.run, folder);
    auto const key = helper::workspace_key(picked->dir);
    auto const shown = state.pairing.get();
    // The view's id is the same kind of workspace key, so a pairing under way for another
    // workspace goes on.
    if (shown && shown->id == key) stop_pairing(state);

    std::expected<std::optional<std::string>, Error> unpaired;
    try {
        // The stopped runner writes its last status as it ends: its files go only after that, or the
        // write would keep the folder (and a config.json showing no pairing) behind.
        unpaired = co_await run_blocking(app.runtime, [run = state.run.get(), folder, dir = picked->dir] {
            (void)helper::wait_runner_ended(*run, folder, kRunnerEndWait);
            // Follows the wait whatever its result: a runner that has not ended within 5 seconds
            // holds the unpairing up no longer.
            return helper::unpair_workspace(dir);
        });
    } catch (...) {
        unpaired = fail(background_stop_text(std::current_exception()));
    }
    // Done before a failure is answered, or a workspace that is still paired would stay paused.
    helper::resume_workspace(*state.run, folder);
    if (!unpaired) co_return unpair_failure(unpaired.error().text);

    // Pairing a personal workspace turns start at login on, so it stays while one is left; with
    // just shared ones left, or none, it goes off.
    auto const left = helper::paired_workspaces(home);
    if (std::ranges::none_of(left, [](auto const& p) { return !helper::is_shared(p.config); }))
        (void)app.shell.set_autostart(false);
    // A text given by a successful unpairing reaches the page as the answer, not as a failure.
    if (*unpaired) co_return json::Value(**unpaired);
    co_return json::Value(nullptr);
}

Task<PageAnswer> helper_rename_command(App& app, PageArgs args) {
    auto picked = helper::pick_workspace(app.state.home, args.text(0));
    if (!picked) co_return unpair_failure(picked.error().text);
    std::expected<std::string, Error> renamed;
    try {
        // The folder and name are captured by value, so the job on the pool does not depend on the
        // picked workspace or the arguments.
        renamed = co_await run_blocking(app.runtime,
                                        [dir = picked->dir, name = args.text(1)] { return helper::rename(dir, name); });
    } catch (...) {
        renamed = fail(background_stop_text(std::current_exception()));
    }
    if (!renamed) co_return unpair_failure(renamed.error().text);
    co_return json::Value(*renamed);
}

}  // namespace palvenor::tray
