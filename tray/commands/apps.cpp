/*
 * Serves the page's commands on apps. Removing and restoring call the helper directly and answer
 * null or the error's text, the icon lookup gathers one object for a list of hashes, and the file
 * picker is awaited on the blocking pool.
 */
#include "tray/commands/apps.h"

#include <map>

#include "helper/src/actions/app_icons.h"
#include "helper/src/actions/apps.h"
#include "tray/core/runtime.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

PageAnswer apps_answer(std::expected<void, Error> const& done) {
    if (!done) return std::unexpected(json::Value(done.error().text));
    return json::Value(nullptr);
}

}  // namespace

json::Value app_icons(std::filesystem::path const& home, std::vector<std::string> const& hashes) {
    std::map<std::string, json::Value> icons;
    for (auto const& hash : hashes) {
        // A repeated hash is looked up once: for b, a, b there are two lookups, and the sorted map
        // then hands over a before b.
        if (icons.contains(hash)) continue;
        auto url = helper::icon_data_url(home, hash);
        // A hash without a picture still gets a member, with null.
        icons.emplace(hash, url ? json::Value(std::move(*url)) : json::Value(nullptr));
    }
    json::Value answer = json::Value::object();
    for (auto& [hash, value] : icons) answer[hash] = std::move(value);
    return answer;
}

PageAnswer app_remove_command(App& app, PageArgs const& args) {
    return apps_answer(helper::remove_app(app.state.home, args.text(0)));
}

PageAnswer app_restore_command(App& app, PageArgs const& args) {
    return apps_answer(helper::restore_app(app.state.home, args.text(0)));
}

PageAnswer app_icons_command(App& app, PageArgs const& args) { return app_icons(app.state.home, args.texts(0)); }

Task<PageAnswer> app_pick_command(App& app, PageArgs) {
    DialogPick pick;
    try {
        pick = co_await run_blocking(app.runtime, [&app] { return app.shell.pick_file(kAppPickTitle, kAppPickStart); });
    } catch (...) {
        // A picker that throws is answered with null, just like a pick that gives no local path.
        co_return json::Value(nullptr);
    }
    auto path = picked_local_path(pick);
    co_return path ? json::Value(std::move(*path)) : json::Value(nullptr);
}

}  // namespace palvenor::tray
