#include "tray/commands/pairing.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "helper/src/home/home.h"
#include "helper/src/link/pairing.h"
#include "tray/core/runtime.h"
#include "tray/core/settings.h"

namespace palvenor::tray {

namespace {

PairingView pairing_failed_view(std::string workspace, std::string mode, std::string message) {
    return PairingView{.state = "failed", .workspace = std::move(workspace), .mode = std::move(mode),
                       .message = std::move(message)};
}

// Takes this thread's own record back out of `pending_pairing` (when it is still there) and forgets
// the pairing, inside the slot's lock as "pair_cancel" does.
void pairing_take_back(AppState& state, helper::WorkspaceDir const& folder, bool recorded) {
    if (!recorded) {
        helper::forget_pairing(folder);
        return;
    }
    state.pending_pairing.locked([&](std::optional<helper::WorkspaceDir>& pending) {
        if (pending && *pending == folder) {
            pending.reset();
            helper::forget_pairing(folder);
        }
    });
}

}  // namespace

json::Value pairing_view_value(PairingView const& view) {
    json::Value value = json::Value::object();
    value["state"] = view.state;
    value["code"] = view.code;
    value["approve_url"] = view.approve_url;
    value["workspace"] = view.workspace;
    value["id"] = view.id;
    value["mode"] = view.mode;
    value["message"] = view.message;
    return value;
}

void stop_pairing(AppState& state) {
    state.pairing_job.locked([](std::optional<StopFlag>& job) {
        if (job && *job) (*job)->exchange(true);
        job.reset();
    });
    (void)state.pairing.take();
}

void publish_pairing(std::atomic<bool> const& stop, AppState& state, PairingView view) {
    if (stop.load()) return;
    state.pairing.locked([&](std::optional<PairingView>& slot) {
        if (!stop.load()) slot = std::move(view);
    });
}

void pair_start(App& app, std::string const& workspace, std::string const& name, std::string const& mode) {
    auto& state = app.state;
    (void)state.link.take();
    stop_pairing(state);
    std::string const chosen = mode == "shared" ? "shared" : "personal";
    auto stop = std::make_shared<std::atomic<bool>>(false);
    state.pairing_job.set(stop);
    state.pairing.set(PairingView{.state = "starting", .mode = chosen});

    // On the runtime's pool, which joins its threads at the runtime's end. A job whose thread could not
    // be made may still be run later by a pool thread: `claimed` lets only one of the two go on.
    auto const claimed = std::make_shared<std::atomic<bool>>(false);
    try {
        app.runtime.post_blocking([&app, workspace, name, chosen, stop, claimed]() mutable {
            if (claimed->exchange(true)) return;
            try {
                pairing_thread(app, std::move(workspace), std::move(name), std::move(chosen), stop);
            } catch (...) {
            }
        });
    } catch (std::system_error const& e) {
        if (claimed->exchange(true)) return;
        publish_pairing(*stop, state,
                        pairing_failed_view(workspace, chosen, fmt::format("Could not start pairing: {}", e.what())));
    }
}

void pair_cancel(AppState& state) {
    (void)state.link.take();
    bool const undo = state.pairing.locked(
        [](std::optional<PairingView>& view) { return view.has_value() && view->state != "approved"; });
    stop_pairing(state);
    state.pending_pairing.locked([&](std::optional<helper::WorkspaceDir>& pending) {
        if (pending && undo) helper::forget_pairing(*pending);
        pending.reset();
    });
}

void pairing_thread(App& app, std::string workspace, std::string name, std::string mode, StopFlag stop) {
    auto& state = app.state;
    auto const timings = app.state.periods.pairing;
    auto pending = helper::pair(state.home, workspace, name, mode);
    if (!pending) {
        publish_pairing(*stop, state, pairing_failed_view(workspace, mode, pending.error().text));
        return;
    }
    // A pairing cancelled while its request was under way leaves nothing behind and opens no page.
    if (stop->load()) {
        pairing_take_back(state, pending->folder, false);
        return;
    }
    state.pending_pairing.set(pending->folder);
    if (stop->load()) {
        pairing_take_back(state, pending->folder, true);
        return;
    }

    PairingView kept{.state = "waiting",
                     .code = pending->code,
                     .approve_url = pending->approve_url,
                     .workspace = pending->workspace,
                     .id = helper::workspace_key(pending->folder),
                     .mode = mode};
    publish_pairing(*stop, state, kept);
    (void)app.shell.open_url(pending->approve_url);

    // A failed look's text stays in the views that follow; a cancel leaves the pairing to pair_cancel.
    auto const outcome = helper::wait_for_pairing(*pending, *stop, [&](helper::PairingCheck const& look) {
        if (look.state != helper::PairingCheck::State::Failed) return;
        kept.message = look.error;
        publish_pairing(*stop, state, kept);
    }, timings);
    using End = helper::PairingOutcome::End;
    switch (outcome.end) {
    case End::Cancelled: return;
    case End::Expired:
        kept.state = "expired";
        publish_pairing(*stop, state, std::move(kept));
        return;
    case End::Failed:
        kept.state = "failed";
        kept.message = outcome.error;
        publish_pairing(*stop, state, std::move(kept));
        return;
    case End::Approved: break;
    }
    auto const& config = outcome.config;
    kept.state = "approved";
    kept.mode = config.mode;
    publish_pairing(*stop, state, std::move(kept));
    if (!helper::is_shared(config)) (void)app.shell.set_autostart(true);
    save_paused(state, false);
    start_unless_paused(state);
}

PageAnswer pair_start_command(App& app, PageArgs const& args) {
    // Nothing of a text that cannot be a workspace's address is kept, or shown in the views after.
    if (!helper::normalize_workspace_url(args.text(0))) return std::unexpected(json::Value(kNotAWorkspaceAddress));
    pair_start(app, args.text(0), args.text(1), args.text(2));
    return json::Value(nullptr);
}

PageAnswer pair_cancel_command(App& app, PageArgs const&) {
    pair_cancel(app.state);
    return json::Value(nullptr);
}

}  // namespace palvenor::tray
