/*
 * Turns a view of the app's state into a tray icon, tooltip and menu, and turns menu clicks back
 * into actions. build_tray creates the icon from a first view, then starts a thread that runs
 * tray_loop with hooks to build and apply later views. Clicks that change something refresh the
 * tray themselves instead of leaving it to that thread. The state's service flag is written by
 * build_tray and by the thread's view hook; a refresh after a click uses the flag as it stands.
 */
#include "tray/app/tray_menu.h"

#include <stop_token>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helper/src/link/service.h"
#include "helper/src/home/log.h"
#include "helper/src/link/runner_set.h"
#include "tray/app/options.h"
#include "tray/app/updates.h"
#include "tray/app/window.h"
#include "tray/core/context.h"
#include "tray/core/runtime.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"
#include "tray/core/threads.h"

namespace palvenor::tray {

extern unsigned char const tray_png_bytes[];
extern std::size_t const tray_png_size;

namespace {

// The tray thread: never stopped in the app, whose process ends without joining it.
std::mutex g_tray_thread_lock;
std::jthread g_tray_thread;

MenuEntry item(std::string id, std::string text, bool enabled) {
    return MenuEntry{.kind = MenuEntry::Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}
MenuEntry separator() { return MenuEntry{.kind = MenuEntry::Kind::Separator}; }

void toggle_pause(App& app) {
    if (auto saved = toggle_paused(app.state); !saved)
        helper::log_text(fmt::format("Could not save {}: {}", (app.state.home / kAppSettingsFile).string(),
                                     saved.error().text));
}

void toggle_autostart(App& app) {
    // A setting that cannot be read counts as off, so the click then asks for on; a setting read
    // as true gives !(true && true), which is off.
    auto const on = app.shell.autostart_enabled();
    (void)app.shell.set_autostart(!(on && *on));
}

}  // namespace

std::string_view tray_png() { return {reinterpret_cast<char const*>(tray_png_bytes), tray_png_size}; }

TrayMenu tray_menu(TrayView const& view) {
    TrayMenu menu;
    // The ids count from zero, so two lines become status-0 and status-1. The entries are disabled
    // because they only show text.
    for (std::size_t i = 0; i < view.lines.size(); ++i) menu.push_back(item(fmt::format("status-{}", i), view.lines[i], false));
    if (!view.agents.empty()) menu.push_back(item("agents", view.agents, false));
    menu.push_back(separator());
    menu.push_back(item("open", "Open Palvenor Helper", true));
    // The id stays "pause" under either label, because the click handler toggles whatever state it
    // finds. The entry is left out without a pairing or while a service is installed.
    if (view.paired && !view.has_service) menu.push_back(item("pause", view.paused ? "Resume" : "Pause", true));
    menu.push_back(separator());
    if (!view.update_line.empty()) menu.push_back(item("update_line", view.update_line, false));
    if (view.update_action) menu.push_back(item(view.update_action->id, view.update_action->label, view.update_action->enabled));
    // This separator belongs to the update entries. With neither a line nor an action it is left
    // out, or it would stand directly after the one added before them.
    if (!view.update_line.empty() || view.update_action) menu.push_back(separator());
    menu.push_back(MenuEntry{.kind = MenuEntry::Kind::Check, .id = "autostart", .text = "Start at login", .enabled = true,
                             .checked = view.autostart});
    menu.push_back(separator());
    menu.push_back(item("quit", "Quit Palvenor Helper", true));
    return menu;
}

std::string tray_tooltip(TrayView const& view) { return fmt::format("Palvenor Helper: {}", view.headline); }

TrayView current_tray_view(App& app) { return tray_view(app.state, app.shell, app.state.options.updates); }

void apply_view_to_tray(DesktopShell& shell, TrayView const& view) {
    // A refresh can be asked for while there is no tray; it then does nothing.
    if (!shell.has_tray()) return;
    (void)shell.set_tray_menu(tray_menu(view));
    (void)shell.set_tray_tooltip(tray_tooltip(view));
}

void tray_refresh(App& app) { apply_view_to_tray(app.shell, current_tray_view(app)); }

std::expected<void, Error> build_tray(App& app) {
    auto const options = app.state.options;
    // The source of the service answer is chosen once here, and the view hook keeps its own copy,
    // so later passes ask the same one.
    auto ask_service = options.service_installed ? options.service_installed : [] { return helper::service_installed(); };
    // Stored before the first view is built, because a view takes the service value from the
    // state.
    app.state.has_service = ask_service();
    auto first = current_tray_view(app);
    auto const png = tray_png();
    auto picture = decode_window_icon(png);
    // The decoded picture serves only as a check: the tray is given the PNG bytes themselves, and
    // a size other than 512 x 512 fails the set-up.
    if (!picture || picture->width != 512 || picture->height != 512) return fail("The tray picture does not decode.");
    TRY_VOID(app.shell.create_tray(TraySpec{
        .id = kTrayId,
        .png = std::string(png),
        .tooltip = tray_tooltip(first),
        .menu = tray_menu(first),
        .on_menu = [&app](std::string const& id) { on_tray_menu(app, id); },
    }));
    TrayHooks hooks{
        .tray_view = [&app, ask_service] {
            app.state.has_service = ask_service();
            return current_tray_view(app);
        },
        .apply_tray_view = [&app](TrayView const& view) { apply_view_to_tray(app.shell, view); },
        .launch_newer_version = [&app] { launch_newer_version(app); },
    };
    // An earlier loop is ended before the lock is taken below. Assigning over a running jthread
    // would stop and join it with the lock held.
    stop_tray_thread();
    try {
        std::lock_guard lock(g_tray_thread_lock);
        g_tray_thread = std::jthread([&app, hooks = std::move(hooks), first = std::move(first),
                                      pass = options.tray_pass](std::stop_token stop) {
            tray_loop(app.state, hooks, first, stop, pass);
        });
    } catch (std::system_error const&) {
        // The jthread constructor throws when the system gives no thread. By then the tray exists,
        // so the failure goes back as an ordinary error and setup_app stops the runners.
        return fail("failed to spawn thread");
    }
    return {};
}

// The thread is moved out under the lock and joined after the lock is released, so a long pass
// does not block others who need it. With no thread started, the moved object is not joinable and
// the call does nothing. It must not be called from the tray thread, which cannot join itself.
void stop_tray_thread() {
    std::jthread ended;
    {
        std::lock_guard lock(g_tray_thread_lock);
        ended = std::move(g_tray_thread);
    }
    if (ended.joinable()) {
        ended.request_stop();
        ended.join();
    }
}

// An id without a branch here, such as that of a status line, is ignored.
void on_tray_menu(App& app, std::string const& id) {
    if (id == "open") {
        show_main_window(app);
    } else if (id == "quit") {
        app.shell.exit(0);
    } else if (id == "pause") {
        // A resume waits for the runners the pause stopped to end: on the runtime's pool, off the
        // thread of the menu.
        app.runtime.post_blocking([&app] {
            toggle_pause(app);
            tray_refresh(app);
        });
    } else if (id == "autostart") {
        toggle_autostart(app);
        tray_refresh(app);
    } else if (id == "update_check") {
        update_check(app);
        tray_refresh(app);
    } else if (id == "update_restart") {
        restart_to_update(app);
        tray_refresh(app);
    }
}

}  // namespace palvenor::tray
