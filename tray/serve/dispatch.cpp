/*
 * Holds the table of page commands and the path each call takes through it. serve_page_call checks
 * access first, then lets command_dispatch look for the name in page_commands(), and itself
 * answers a call that is refused or unknown. A row gives the name, the arguments with their kinds,
 * a body that answers directly or one that is a coroutine, and in some rows what to answer when
 * stopped. dispatch_answer and dispatch_hook turn the results of app functions into page answers.
 */
#include "tray/serve/dispatch.h"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "helper/src/actions/apps.h"
#include "tray/commands/agents.h"
#include "tray/commands/apps.h"
#include "tray/commands/linking.h"
#include "tray/commands/pages.h"
#include "tray/commands/pairing.h"
#include "tray/commands/service.h"
#include "tray/commands/sessions.h"
#include "tray/commands/state_answer.h"
#include "tray/commands/unpair.h"
#include "tray/core/access.h"
#include "tray/core/context.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

// Success becomes a JSON null; of an error only its text reaches the page.
PageAnswer dispatch_answer(std::expected<void, Error> const& done) {
    if (!done) return page_failure(done.error().text);
    return json::Value(nullptr);
}

// A command whose body lives in the tray app above: the app's hook, which answers nothing.
PageAnswer dispatch_hook(App& app, std::function<void(App&)> const& hook) {
    // An unset hook is skipped and the page still gets null, so it cannot tell the two cases
    // apart.
    if (hook) hook(app);
    return json::Value(nullptr);
}

// Bodies read their arguments by position, not by name: a.flag(0) is the first one listed in the
// row. Changing the order in a row changes what its body reads.
std::vector<PageCommand> dispatch_table() {
    using enum ArgKind;
    // Commands that never fail answer null; the two lists answer an empty list when stopped.
    auto const never = WhenStopped::Null;
    std::vector<PageCommand> t;
    t.push_back({"app_state", {}, app_state_command, {}, never});
    t.push_back({"pair_start", {{"workspace", Text}, {"name", Text}, {"mode", Text}}, pair_start_command, {}, never});
    t.push_back({"pair_cancel", {}, pair_cancel_command, {}, never});
    // A resume waits for the runners the pause stopped to end: on the runtime's pool.
    t.push_back({"set_paused", {{"paused", Flag}}, {}, [](App& app, PageArgs a) -> Task<PageAnswer> {
                     // The flag is copied out so that the work on the pool carries a plain bool.
                     // `app` goes along by reference and has to outlive the call.
                     auto const paused = a.flag(0);
                     co_return dispatch_answer(
                         co_await run_blocking(app.runtime, [&app, paused] { return apply_paused(app.state, paused); }));
                 }});
    t.push_back({"set_autostart", {{"on", Flag}}, [](App& app, PageArgs const& a) {
                     return dispatch_answer(app.shell.set_autostart(a.flag(0)));
                 }, {}});
    t.push_back({"open_page", {{"page", Text}, {"workspace", OptionalText}}, open_page_command, {}});
    t.push_back({"reveal", {{"what", Text}, {"workspace", OptionalText}}, reveal_command, {}});
    t.push_back({"hide_window", {}, [](App& app, PageArgs const&) {
                     // Takes the same way as a close request of the window, so a failure to hide
                     // is dropped here too and the answer is null.
                     hide_on_close(app, "main");
                     return PageAnswer(json::Value(nullptr));
                 }, {}, never});
    t.push_back({"tool_unlink", {{"tool", Text}}, tool_unlink_command, {}});
    t.push_back({"app_add", {{"name", Text}, {"path", Text}}, app_add_command, {}});
    t.push_back({"app_remove", {{"id", Text}}, app_remove_command, {}});
    t.push_back(PageCommand{"app_hide",
                            {{"path", Text}},
                            [](App& app, PageArgs const& a) {
                                return dispatch_answer(helper::hide_app(app.state.home, a.text(0)));
                            },
                            {}});
    t.push_back({"app_restore", {{"path", Text}}, app_restore_command, {}});
    t.push_back({"app_icons", {{"hashes", Texts}}, app_icons_command, {}, never});
    // The hook is looked up in `app` at each call, not when the table is made, so one set after
    // the first page_commands() still runs.
    t.push_back({"update_check", {}, [](App& app, PageArgs const&) { return dispatch_hook(app, app.hooks.update_check); },
                 {}, never});
    t.push_back({"update_restart", {}, [](App& app, PageArgs const&) { return dispatch_hook(app, app.hooks.update_restart); },
                 {}, never});
    t.push_back({"unpair", {{"workspace", Text}}, {}, unpair_command});
    t.push_back({"app_pick", {}, {}, app_pick_command, never});
    t.push_back({"tool_link", {{"tool", Text}}, {}, tool_link_command});
    t.push_back({"agents_on", {{"workspace", Text}}, {}, agents_on_command});
    t.push_back({"agents_off", {{"workspace", Text}}, {}, agents_off_command});
    t.push_back({"agents_tools", {}, {}, agents_tools_command, WhenStopped::EmptyList});
    t.push_back({"helper_rename", {{"workspace", Text}, {"name", Text}}, {}, helper_rename_command});
    t.push_back({"remove_service", {}, {}, remove_service_command});
    t.push_back({"agent_sessions", {}, {}, agent_sessions_command, WhenStopped::EmptyList});
    t.push_back({"install_service", {}, {}, install_service_command});
    return t;
}

}  // namespace

std::vector<PageCommand> const& page_commands() {
    // Built once, on the first call, which C++ makes thread-safe; the reference stays good for the
    // rest of the process.
    static std::vector<PageCommand> const table = dispatch_table();
    return table;
}

void serve_page_call(App& app, PageCall call) {
    // The view of `remote` points into `call`, so `call` must not be moved from before the check
    // is done. With no remote address the check gets nullopt.
    AccessCall const access{call.name, call.window, call.webview,
                            call.remote ? std::optional<std::string_view>(*call.remote) : std::nullopt};
    if (auto allowed = check_command(app.context.access.table, access); !allowed) {
        call.respond(page_failure(allowed.error().text));
        return;
    }
    // True means the dispatch has taken the call and sees to its answer, so nothing may be
    // answered here. On false the call is still open: an unlisted "app_foo" gets "Command app_foo
    // not found".
    if (command_dispatch(app, call, page_commands())) return;
    call.respond(page_failure(fmt::format("Command {} not found", call.name)));
}

void hide_on_close(App& app, std::string_view window) {
    // Close requests for windows of other names do nothing.
    if (window == "main") (void)app.shell.hide_main();
}

}  // namespace palvenor::tray
