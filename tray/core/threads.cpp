/*
 * Runs the tray app's periodic pass and builds the application context on a thread with its own
 * stack size. Each pass reads the settings from disk again, so a pause written between two passes
 * holds from the next one, and a view goes to the tray only when it differs from the last one
 * applied.
 */
#include "tray/core/threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "helper/src/link/update.h"
#include "platform/thread.h"
#include "tray/core/settings.h"

namespace palvenor::tray {

void tray_loop(AppState& state, TrayHooks const& hooks, TrayView last_applied, std::stop_token stop,
               std::chrono::milliseconds pass) {
    std::mutex lock;
    std::condition_variable_any woken;
    for (;;) {
        {
            std::unique_lock held(lock);
            // The predicate is always false, so only the timeout or a stop request ends this wait;
            // the mutex and condition are local and guard nothing. `exiting` does not wake it and
            // is seen when the pass time is over.
            woken.wait_for(held, stop, pass, [] { return false; });
            if (stop.stop_requested() || state.exiting) return;
        }
        if (!settings_paused(load_app_settings(state.home))) helper::start_runners(*state.run);
        hooks.launch_newer_version();
        auto view = hooks.tray_view();
        if (view == last_applied) continue;
        hooks.apply_tray_view(view);
        last_applied = std::move(view);
    }
}

void update_check_thread(std::filesystem::path const& home, std::filesystem::path const& program) {
    helper::check_updates(home, program);
}

AppContext make_context() { return app_context(program_page_table()); }

std::expected<void, Error> on_context_thread(std::function<void()> const& body) {
    // Written on the other thread and read here without a lock, which holds because the call
    // returns only after that thread has ended. An exception leaving a thread's function would end
    // the process, hence the catch-all.
    std::optional<std::string> failed;
    auto started = platform::run_thread_and_wait(kContextThreadName, kContextStackBytes, [&] {
        try {
            body();
        } catch (std::exception const& e) {
            failed = e.what();
        } catch (...) {
            failed = "an unknown failure";
        }
    });
    if (!started) return fail("unable to create thread with 8MiB stack");
    if (failed) return fail(fmt::format("the generated context failed during creation: {}", *failed));
    return {};
}

std::expected<AppContext, Error> build_context() {
    std::optional<AppContext> context;
    TRY_VOID(on_context_thread([&] { context.emplace(make_context()); }));
    return std::move(*context);
}

}  // namespace palvenor::tray
