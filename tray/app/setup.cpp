/*
 * Brings the app up in a fixed order: window, runners, tray, folder picker, link scheme, then the
 * start's own link. A failed window or tray ends the set-up with an error, while a link scheme
 * that cannot be claimed is only logged. Links from this start and from later ones go through the
 * same handler, which either tells the page about a paired workspace or leaves the address in the
 * state as the pending link.
 */
#include "tray/app/setup.h"

#include <fmt/format.h>

#include "helper/src/actions/folder_jobs.h"
#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "helper/src/link/pairing.h"
#include "helper/src/link/runner_set.h"
#include "platform/text.h"
#include "tray/app/tray_menu.h"
#include "tray/app/window.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"

namespace palvenor::tray {

std::optional<std::string> opened_link(std::vector<std::string> const& argv) {
    if (argv.size() != 2) return std::nullopt;
    auto const& url = argv[1];
    std::string const prefix = std::string(kLinkScheme) + ":";
    // Only the prefix is lowered for the compare, so "PALVENOR-HELPER:x" passes and comes back
    // with its case kept, while "palvenor-helper" without the colon is refused.
    if (url.size() < prefix.size() || text::ascii_lower(std::string_view(url).substr(0, prefix.size())) != prefix)
        return std::nullopt;
    return url;
}

std::expected<void, Error> setup_app(App& app, bool visible, std::vector<std::string> const& argv) {
    TRY_VOID(app.shell.create_main(visible));
    // The runners before the tray, so that its first view shows them starting, not what a helper that
    // ended before this one left in the status files. An app that cannot start stops them again.
    start_unless_paused(app.state);
    if (auto built = build_tray(app); !built) {
        helper::stop_all_runners(*app.state.run);
        return built;
    }
    helper::register_folder_picker([&app](std::string const& start) { return folder_picker(app, start); });
    if (auto claimed = app.shell.claim_link_scheme(); !claimed)
        helper::log_text(fmt::format("Could not claim palvenor-helper:// links: {}", claimed.error().text));
    if (auto link = opened_link(argv)) handle_deep_link(app, *link);
    return {};
}

void on_second_instance(App& app, std::vector<std::string> const& argv, std::string const&) {
    if (auto link = opened_link(argv)) handle_deep_link(app, *link);
    for (auto const& word : argv)
        if (helper::is_helper_link(word)) return;
    show_main_window(app);
}

void handle_deep_link(App& app, std::string_view link) {
    // The window comes up before the link is parsed, so an address that does not parse still shows
    // the app and leaves a log line.
    show_main_window(app);
    auto address = helper::parse_deep_link(link);
    if (!address) {
        helper::log_text(address.error().text);
        return;
    }
    // A workspace that is already paired has nothing to wait for: the event carries its folder's
    // key, and the return keeps the pending link untouched.
    if (auto paired = helper::pick_workspace(app.state.home, std::string_view(*address))) {
        app.shell.emit(kWorkspaceEvent, json::Value(helper::workspace_key(paired->dir)));
        return;
    }
    app.state.link.set(*address);
}

std::optional<std::string> folder_picker(App& app, std::string const& start) {
    show_main_window(app);
    return picked_local_path(app.shell.pick_folder(kPickerTitle, start));
}

}  // namespace palvenor::tray
