/*
 * Links a coding tool for the page and unlinks it again. A link call checks the tool's id, works
 * on the blocking pool and meanwhile emits its progress as events that name the tool. Its failures
 * are objects with a code and a message, while unlinking runs on the calling thread and reports a
 * failure as plain text.
 */
#include "tray/commands/linking.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "helper/src/agents/linking.h"
#include "helper/src/home/home.h"
#include "tray/core/runtime.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

PageAnswer link_failure(std::string code, std::string message) {
    json::Value failure = json::Value::object();
    failure["code"] = std::move(code);
    failure["message"] = std::move(message);
    return std::unexpected(std::move(failure));
}

// The progress callback of one call: each stage goes to every page with the call's tool.
helper::SetupProgress emit_link_progress(DesktopShell& shell, std::string tool) {
    // The callback owns its copy of the tool's name but only refers to the shell, which must
    // outlive it.
    return [&shell, tool = std::move(tool)](std::string const& stage, json::Value const& detail) {
        json::Value payload = json::Value::object();
        payload["tool"] = tool;
        payload["stage"] = stage;
        payload["detail"] = detail;
        // Progress is only news for the pages, so an exception from the emit ends here and does
        // not break off the linking.
        try {
            shell.emit(kLinkEvent, payload);
        } catch (...) {
        }
    };
}

}  // namespace

helper::Config link_config(std::filesystem::path const& home) {
    // The first paired workspace that is not shared is used; with no pairing, or only shared ones,
    // a default Config is answered.
    for (auto const& paired : helper::paired_workspaces(home))
        if (!helper::is_shared(paired.config)) return paired.config;
    return helper::Config{};
}

Task<PageAnswer> tool_link_command(App& app, PageArgs args) {
    auto const tool = args.text(0);
    if (std::ranges::find(helper::kToolIds, std::string_view(tool)) == std::end(helper::kToolIds))
        co_return link_failure("unknown_tool", fmt::format("Palvenor does not know a coding tool called {}.", tool));
    auto const home = app.state.home;
    std::expected<void, agent::SetupFailure> linked;
    try {
        // link_config is called inside the task, so the pairings are also read on the pool.
        linked = co_await run_blocking(app.runtime, [&app, home, tool] {
            return helper::link(home, link_config(home), tool, emit_link_progress(app.shell, tool));
        });
    } catch (...) {
        co_return link_failure("tool_failed", background_stop_text(std::current_exception()));
    }
    if (!linked) co_return link_failure(linked.error().code, linked.error().message);
    co_return json::Value(nullptr);
}

PageAnswer tool_unlink_command(App& app, PageArgs const& args) {
    auto done = helper::unlink(app.state.home, args.text(0));
    if (!done) return std::unexpected(json::Value(done.error().text));
    return json::Value(nullptr);
}

}  // namespace palvenor::tray
