/*
 * Answers the page's commands that switch agents on or off for a workspace and that list the
 * coding tools. The secret, the switch and the tool overview are handled on the blocking pool
 * while the coroutine waits. A failed switch comes back as text, whereas a failed listing comes
 * back as an empty list.
 */
#include "tray/commands/agents.h"

#include <exception>

#include "helper/src/agents/linking.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "helper/src/api/api.h"
#include "tray/core/runtime.h"
#include "tray/core/state.h"

namespace palvenor::tray {

// The workspace is taken by value so that it lives in the coroutine's frame; the app is a
// reference and must outlive the task.
Task<PageAnswer> set_agents(App& app, std::string workspace, bool on) {
    auto picked = helper::pick_workspace(app.state.home, workspace);
    if (!picked) co_return std::unexpected(json::Value(picked.error().text));
    std::expected<void, Error> sent;
    try {
        // The pairing and the limits go into the task as its own values, so it does not touch the
        // app's state. An error it returns lands in sent, while an exception goes to the catch
        // below.
        sent = co_await run_blocking(app.runtime, [picked = std::move(*picked), on, limits = app.state.periods.agents_switch]() -> std::expected<void, Error> {
            auto secret = helper::read_secret(picked.dir, picked.config);
            if (!secret) return std::unexpected(secret.error());
            return helper::put_agents(picked.config.workspace, *secret, on, limits);
        });
    } catch (...) {
        co_return std::unexpected(json::Value(background_stop_text(std::current_exception())));
    }
    if (!sent) co_return std::unexpected(json::Value(sent.error().text));
    co_return json::Value(nullptr);
}

Task<PageAnswer> agents_on_command(App& app, PageArgs args) { return set_agents(app, args.text(0), true); }

Task<PageAnswer> agents_off_command(App& app, PageArgs args) { return set_agents(app, args.text(0), false); }

Task<PageAnswer> agents_tools_command(App& app, PageArgs) {
    auto const home = app.state.home;
    try {
        auto rows = co_await run_blocking(app.runtime, [home] { return helper::agents_overview(home); });
        json::Value list = json::Value::array();
        for (auto const& row : rows) list.push_back(helper::tool_status_to_value(row));
        co_return list;
    } catch (...) {
        co_return json::Value::array();
    }
}

}  // namespace palvenor::tray
