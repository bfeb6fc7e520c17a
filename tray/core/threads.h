#pragma once
// The tray app's own threads: the tray thread, which every pass keeps the runners started unless the
// app is paused, lets a waiting newer version start and applies the tray view when it changed; the
// update-check thread; and the context thread, on which the application context is built.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "platform/error.h"
#include "tray/core/context.h"
#include "tray/core/state.h"
#include "tray/core/tray_view.h"

namespace palvenor::tray {

// The pause before each pass of the tray thread.
inline constexpr std::chrono::milliseconds kTrayPass{3000};

// The context thread: its stack and its name.
inline constexpr std::size_t kContextStackBytes = 8'388'608;
inline constexpr char kContextThreadName[] = "make-context";

// What a pass of the tray thread asks of the app.
struct TrayHooks {
    std::function<TrayView()> tray_view;
    std::function<void(TrayView const&)> apply_tray_view;
    std::function<void()> launch_newer_version;   // may hold the pass while it waits for the app to idle
};

// The tray thread's body: passes until `stop` is asked (never, in the app), each after `pass`.
// `last_applied` is the view the tray was built with.
void tray_loop(AppState& state, TrayHooks const& hooks, TrayView last_applied, std::stop_token stop,
               std::chrono::milliseconds pass = kTrayPass);

// The update-check thread's body: one check of every paired workspace.
void update_check_thread(std::filesystem::path const& home, std::filesystem::path const& program);

// The context thread's body: the context around the program's own page.
AppContext make_context();

// Runs `body` on the context thread and waits for it. Fails with "unable to create thread with 8MiB
// stack" when the thread cannot start, and with "the generated context failed during creation: {}"
// when `body` throws.
std::expected<void, Error> on_context_thread(std::function<void()> const& body);
// make_context on the context thread.
std::expected<AppContext, Error> build_context();

}  // namespace palvenor::tray
