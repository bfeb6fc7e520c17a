/*
 * Answers the page's requests to open an address, show a folder and add an app. Opening and
 * revealing first resolve a target, from the pairing view, the home or the workspace that
 * helper::pick_workspace returns, and then hand it to the shell. A failure at either stage becomes
 * an unexpected JSON text; success is null, or the new app's id.
 */
#include "tray/commands/pages.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "helper/src/actions/apps.h"
#include "helper/src/home/home.h"
#include "platform/files.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

PageAnswer pages_failure(std::string text) { return std::unexpected(json::Value(std::move(text))); }

PageAnswer pages_done(std::expected<void, Error> const& done) {
    if (!done) return pages_failure(done.error().text);
    return json::Value(nullptr);
}

}  // namespace

// For "approve" the workspace argument plays no part. For a workspace W with helper id h7,
// "helper" gives W/?integrations=helpers&helper=h7 and another name gives W/?integrations=helpers.
std::expected<std::string, std::string> page_address(AppState& state, std::string const& page,
                                                     std::optional<std::string> const& workspace) {
    std::string address;
    if (page == "approve") {
        if (auto const view = state.pairing.get()) address = view->approve_url;
    } else {
        auto picked = helper::pick_workspace(state.home, workspace.value_or(""));
        if (!picked) return std::unexpected(picked.error().text);
        auto const& config = picked->config;
        address = page == "helper" ? fmt::format("{}/?integrations=helpers&helper={}", config.workspace, config.helper_id)
                                   : fmt::format("{}/?integrations=helpers", config.workspace);
    }
    // Empty when there is no pairing view, or when the view has no approve address yet, as in the
    // "starting" state.
    if (address.empty()) return std::unexpected(std::string(kNoPageYet));
    return address;
}

PageAnswer open_page_command(App& app, PageArgs const& args) {
    auto address = page_address(app.state, args.text(0), args.optional_text(1));
    if (!address) return pages_failure(std::move(address.error()));
    return pages_done(app.shell.open_url(*address));
}

PageAnswer reveal_command(App& app, PageArgs const& args) {
    if (args.text(0) == "log") return pages_done(app.shell.reveal_file(app.state.home / "helper.log"));
    auto picked = helper::pick_workspace(app.state.home, args.optional_text(1).value_or(""));
    if (!picked) return pages_failure(picked.error().text);
    auto const folder = helper::actions_folder(picked->dir, picked->config);
    // The error is dropped because the check below catches a file in the way; a folder that could
    // not be made goes on to the shell, whose result is then the answer.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // A setting that names a file would have the file opened in its app.
    if (std::filesystem::exists(folder, ignored) && !platform::is_folder(folder))
        return pages_failure(fmt::format(kActionsNotAFolder, folder.string()));
    return pages_done(app.shell.open_folder(folder));
}

PageAnswer app_add_command(App& app, PageArgs const& args) {
    auto added = helper::add_app(app.state.home, args.text(0), args.text(1));
    if (!added) return pages_failure(added.error().text);
    return json::Value(added->id);
}

}  // namespace palvenor::tray
