/*
 * Takes a page call from the access check to its answer. serve_page_call checks access, then
 * command_dispatch finds the command's row, reads the arguments by the row's params and runs its
 * body. A row with a sync body is answered before command_dispatch returns; any other runs as a
 * coroutine on the app's runtime and is answered when it ends. On both paths an exception that
 * escapes the body becomes the answer the row's stopped value selects.
 */
#include "tray/core/dispatch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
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
#include "tray/core/context.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

// The shapes are built once and kept for the life of the program, so the returned reference stays
// valid.
json::ShapePtr const& dispatch_shape(ArgKind kind) {
    static json::ShapePtr const text = json::string();
    static json::ShapePtr const optional_text = json::nullable(json::string());
    static json::ShapePtr const flag = json::boolean();
    static json::ShapePtr const texts = json::sequence(json::string());
    switch (kind) {
    case ArgKind::Text: return text;
    case ArgKind::OptionalText: return optional_text;
    case ArgKind::Flag: return flag;
    case ArgKind::Texts: return texts;
    }
    // Reached only by a kind without a case above, which is then read as text.
    return text;
}

// Success and failure both carry a JSON value; std::unexpected is what marks this text as a
// failure.
PageAnswer dispatch_failure(std::string text) { return std::unexpected(json::Value(std::move(text))); }

PageAnswer dispatch_answer(std::expected<void, Error> const& done) {
    if (!done) return dispatch_failure(done.error().text);
    return json::Value(nullptr);
}

// A command whose body lives above the tray core: the app's hook, which answers nothing.
PageAnswer dispatch_hook(App& app, std::function<void(App&)> const& hook) {
    // Calling an empty std::function would throw, so an unset hook is skipped and the page still
    // gets null.
    if (hook) hook(app);
    return json::Value(nullptr);
}

// For EmptyList and Null the page sees a success and the error's text is dropped; only Fail passes
// the text on.
PageAnswer dispatch_stopped_answer(WhenStopped stopped, std::exception_ptr const& error) {
    switch (stopped) {
    case WhenStopped::EmptyList: return json::Value::array();
    case WhenStopped::Null: return json::Value(nullptr);
    case WhenStopped::Fail: break;
    }
    return dispatch_failure(background_stop_text(error));
}

// A row holds the name, the params, the sync body, the async body and the answer for a stopped
// body. The order of the params matters, because bodies read their arguments by index: in
// pair_start "workspace" is 0, "name" is 1 and "mode" is 2.
std::vector<PageCommand> dispatch_table() {
    using enum ArgKind;
    // Commands that never fail answer null; the two lists answer an empty list when stopped.
    auto const never = WhenStopped::Null;
    std::vector<PageCommand> t;
    t.push_back({"app_state", {}, app_state_command, {}, never});
    t.push_back({"pair_start", {{"workspace", Text}, {"name", Text}, {"mode", Text}}, pair_start_command, {}, never});
    t.push_back({"pair_cancel", {}, pair_cancel_command, {}, never});
    t.push_back({"set_paused", {{"paused", Flag}}, [](App& app, PageArgs const& a) {
                     return dispatch_answer(apply_paused(app.state, a.flag(0)));
                 }, {}});
    t.push_back({"set_autostart", {{"on", Flag}}, [](App& app, PageArgs const& a) {
                     return dispatch_answer(app.shell.set_autostart(a.flag(0)));
                 }, {}});
    t.push_back({"open_page", {{"page", Text}, {"workspace", OptionalText}}, open_page_command, {}});
    t.push_back({"reveal", {{"what", Text}, {"workspace", OptionalText}}, reveal_command, {}});
    // Shares hide_on_close, so the page's own hide button and that function treat the main window
    // alike.
    t.push_back({"hide_window", {}, [](App& app, PageArgs const&) {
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
    t.push_back({"update_check", {}, [](App& app, PageArgs const&) { return dispatch_hook(app, app.hooks.update_check); },
                 {}, never});
    t.push_back({"update_restart", {}, [](App& app, PageArgs const&) { return dispatch_hook(app, app.hooks.update_restart); },
                 {}, never});
    // From here on the sync slot is empty, which sends these rows down the coroutine path of
    // command_dispatch.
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

// The task of one async call: its arguments, then its body.
Task<PageAnswer> dispatch_async_call(App& app, PageCommand const& command, json::Value args) {
    // args is held by value in the coroutine's frame, since the PageCall it came from may be gone
    // when this runs. command is a reference, so its row must outlive the task; the rows of
    // page_commands last as long as the program.
    auto read = read_page_args(command, args);
    if (!read) co_return dispatch_failure(std::move(read.error()));
    co_return co_await command.async(app, std::move(*read));
}

}  // namespace

// i is the parameter's place in the row's params, because read_page_args stores one value for each
// in that order.
std::string PageArgs::text(std::size_t i) const { return values.at(i).get<std::string>(); }

std::optional<std::string> PageArgs::optional_text(std::size_t i) const {
    auto const& v = values.at(i);
    // Null stands both for a key the page left out and for one it sent as null.
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

bool PageArgs::flag(std::size_t i) const { return values.at(i).get<bool>(); }

std::vector<std::string> PageArgs::texts(std::size_t i) const { return values.at(i).get<std::vector<std::string>>(); }

std::vector<PageCommand> const& page_commands() {
    // Built on the first call and never changed after, so references to rows stay valid while
    // coroutines use them.
    static std::vector<PageCommand> const table = dispatch_table();
    return table;
}

// Stops at the first argument that is missing or has the wrong shape, and names it in the error.
// Keys in args that the command does not declare are not looked at.
std::expected<PageArgs, std::string> read_page_args(PageCommand const& command, json::Value const& args) {
    PageArgs read;
    for (auto const& param : command.params) {
        auto const* given = json::member(args, param.key);
        if (!given && param.kind != ArgKind::OptionalText)
            return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                               param.key, command.name, command.name, param.key));
        // A missing optional argument is read as null rather than skipped, which keeps later
        // indexes in place: open_page without "workspace" yields the page and a null, so
        // optional_text(1) answers nothing.
        auto value = json::read_shaped(given ? *given : json::Value(nullptr), *dispatch_shape(param.kind));
        if (!value)
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: {}", param.key, command.name, value.error().text));
        read.values.push_back(std::move(*value));
    }
    return read;
}

// False means no row has this name and the call is untouched, so the caller must answer it. True
// means the call is answered or will be, and the caller must not answer again.
bool command_dispatch(App& app, PageCall& call, std::span<PageCommand const> commands) {
    auto const found = std::find_if(commands.begin(), commands.end(),
                                    [&](PageCommand const& c) { return c.name == call.name; });
    if (found == commands.end()) return false;
    PageCommand const& command = *found;

    // The sync body is tested first, so a row holding both bodies would run that one.
    if (command.sync) {
        PageAnswer answer;
        if (auto read = read_page_args(command, call.args); !read) {
            answer = dispatch_failure(std::move(read.error()));
        } else {
            // Only the body is covered: bad arguments give a failure whatever the row's stopped
            // value is.
            try {
                answer = command.sync(app, *read);
            } catch (...) {
                answer = dispatch_stopped_answer(command.stopped, std::current_exception());
            }
        }
        // Answers outside the try, so an exception thrown by respond is not caught and answered a
        // second time.
        call.respond(std::move(answer));
        return true;
    }

    // args and respond are moved out because the task outlives this function; the call must not be
    // used after this. The handler copies stopped, so it needs no access to the row.
    asio::co_spawn(app.runtime.io(), dispatch_async_call(app, command, std::move(call.args)),
                   [respond = std::move(call.respond), stopped = command.stopped](std::exception_ptr error,
                                                                                 PageAnswer answer) {
                       // After an exception, answer is only a default-constructed value, so error
                       // has to be tested first.
                       respond(error ? dispatch_stopped_answer(stopped, error) : std::move(answer));
                   });
    return true;
}

void serve_page_call(App& app, PageCall call) {
    // The access record holds views into call, so it may only be used before command_dispatch can
    // move parts of the call away.
    AccessCall const access{call.name, call.window, call.webview,
                            call.remote ? std::optional<std::string_view>(*call.remote) : std::nullopt};
    // Access comes before the lookup, so a name the access table does not allow gets the access
    // refusal even when no such command exists. The "not found" answer below is left for names
    // that pass the check but have no row.
    if (auto allowed = check_command(app.context.access.table, access); !allowed) {
        call.respond(dispatch_failure(allowed.error().text));
        return;
    }
    if (command_dispatch(app, call, page_commands())) return;
    call.respond(dispatch_failure(fmt::format("Command {} not found", call.name)));
}

void hide_on_close(App& app, std::string_view window) {
    // Other windows are left alone, and a failure to hide is dropped because this function has no
    // answer to carry it.
    if (window == "main") (void)app.shell.hide_main();
}

}  // namespace palvenor::tray
