/*
 * Turns a call from the page into its answer. The dispatch finds the command by name, the argument
 * reader turns the call's JSON into values held by position, and the command's body runs with
 * them. A sync body runs right here on the calling thread; an async one is spawned on the
 * runtime's io_context and its completion handler answers. On both routes an exception becomes the
 * answer that the command's stopped setting selects.
 */
#include "tray/core/page_command.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

namespace palvenor::tray {

namespace {

// The shapes are built once, on the first call, and stay alive because the function returns
// references to them.
json::ShapePtr const& arg_shape(ArgKind kind) {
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
    return text;
}

PageAnswer stopped_answer(WhenStopped stopped, std::exception_ptr const& error) {
    switch (stopped) {
    case WhenStopped::EmptyList: return json::Value::array();
    case WhenStopped::Null: return json::Value(nullptr);
    case WhenStopped::Fail: break;
    }
    return page_failure(background_stop_text(error));
}

// The task of one async call: its arguments, then its body.
Task<PageAnswer> async_call(App& app, PageCommand const& command, json::Value args) {
    // Runs inside the coroutine, whose frame owns args because it is taken by value; command is
    // only a reference, so the list it comes from must stay alive until the task ends.
    auto read = read_page_args(command, args);
    if (!read) co_return page_failure(std::move(read.error()));
    co_return co_await command.async(app, std::move(*read));
}

}  // namespace

PageAnswer page_failure(std::string text) { return std::unexpected(json::Value(std::move(text))); }

std::string PageArgs::text(std::size_t i) const { return values.at(i).get<std::string>(); }

std::optional<std::string> PageArgs::optional_text(std::size_t i) const {
    auto const& v = values.at(i);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

bool PageArgs::flag(std::size_t i) const { return values.at(i).get<bool>(); }

std::vector<std::string> PageArgs::texts(std::size_t i) const { return values.at(i).get<std::vector<std::string>>(); }

std::expected<PageArgs, std::string> read_page_args(PageCommand const& command, json::Value const& args) {
    PageArgs read;
    for (auto const& param : command.params) {
        auto const* given = json::member(args, param.key);
        // Only an OptionalText key may be absent. It is then read as null, which its shape
        // accepts, so read.values gets an entry for each parameter and index i stays the position
        // in command.params.
        if (!given && param.kind != ArgKind::OptionalText)
            return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                               param.key, command.name, command.name, param.key));
        auto value = json::read_shaped(given ? *given : json::Value(nullptr), *arg_shape(param.kind));
        if (!value)
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: {}", param.key, command.name, value.error().text));
        read.values.push_back(std::move(*value));
    }
    return read;
}

bool command_dispatch(App& app, PageCall& call, std::span<PageCommand const> commands) {
    auto const found = std::find_if(commands.begin(), commands.end(),
                                    [&](PageCommand const& c) { return c.name == call.name; });
    if (found == commands.end()) return false;
    PageCommand const& command = *found;

    if (command.sync) {
        PageAnswer answer;
        if (auto read = read_page_args(command, call.args); !read) {
            // Bad arguments bypass the stopped setting: a command with EmptyList still answers a
            // failure here.
            answer = page_failure(std::move(read.error()));
        } else {
            try {
                answer = command.sync(app, *read);
            } catch (...) {
                answer = stopped_answer(command.stopped, std::current_exception());
            }
        }
        call.respond(std::move(answer));
        return true;
    }

    // After this, call.args and call.respond are moved from. The handler's answer holds a result
    // only when error is null.
    asio::co_spawn(app.runtime.io(), async_call(app, command, std::move(call.args)),
                   [respond = std::move(call.respond), stopped = command.stopped](std::exception_ptr error,
                                                                                 PageAnswer answer) {
                       respond(error ? stopped_answer(stopped, error) : std::move(answer));
                   });
    return true;
}

}  // namespace palvenor::tray
