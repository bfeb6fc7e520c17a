/*
 * Runs this program again with administrator rights to install or remove the background service.
 * The page commands hand that run to the blocking pool, so their coroutine is suspended while the
 * prompt is open. run_elevated reduces the child's end to success or a text, which service_answer
 * turns into null or a failure. Installing pauses the runners of the shared workspaces first and
 * resumes them afterwards; removing pauses none.
 */
#include "tray/commands/service.h"

#include <exception>

#include <fmt/format.h>

#include "helper/src/home/home.h"
#include "helper/src/link/runner_set.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/text.h"
#include "tray/core/runtime.h"
#include "tray/core/settings.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

constexpr int kElevationDismissed = 126;

// The home is named explicitly because pkexec runs the program as root with a reduced environment,
// where this user's home is not the default.
std::vector<std::string> elevated_arguments(std::filesystem::path const& home, char const* action) {
    return {"--managed", "--home", text::decode_utf8_lossy(home.string()), "service", action};
}

PageAnswer service_answer(std::expected<void, Error> const& outcome) {
    if (!outcome) return std::unexpected(json::Value(outcome.error().text));
    return json::Value(nullptr);
}

}  // namespace

std::expected<void, Error> run_elevated(std::vector<std::string> const& args, ElevationLimits limits) {
    auto program = platform::find_program_path();
    if (!program) return fail(fmt::format("could not find this program: {}", program.error().text));
    platform::ProcessOptions options;
    options.argv = {kElevationProgram, program->string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto ran = platform::run(std::move(options), "", limits.answer);
    if (!ran) return fail(fmt::format("could not ask for administrator rights: {}", ran.error().text));
    // The timeout is judged before the exit code, since a run that was cut off has no result of
    // its own.
    if (ran->timed_out) return fail("could not ask for administrator rights: no answer within 10 minutes");
    if (ran->status.code == kElevationDismissed) return fail("Cancelled.");
    if (ran->status.success()) return {};
    auto const err = text::decode_utf8_lossy(ran->err);
    // White space alone counts as no message, so a standard error holding just a newline falls
    // through to the standard output.
    auto const trimmed = text::trim_white_space(err);
    if (!trimmed.empty()) return fail(std::string(trimmed));
    auto const out = text::decode_utf8_lossy(ran->out);
    return fail(std::string(text::trim_white_space(out)));
}

std::expected<void, Error> service_install_elevated(std::filesystem::path const& home, ElevationLimits limits) {
    return run_elevated(elevated_arguments(home, "install"), limits);
}

std::expected<void, Error> service_remove_elevated(std::filesystem::path const& home, ElevationLimits limits) {
    return run_elevated(elevated_arguments(home, "uninstall"), limits);
}

std::optional<std::string> app_in_unmovable_place() { return std::nullopt; }

Task<PageAnswer> install_service_command(App& app, PageArgs) {
    if (auto unmovable = app_in_unmovable_place()) co_return std::unexpected(json::Value(*unmovable));
    auto const home = app.state.home;
    // Gathered once, so that the same folders are paused and resumed even if a workspace is paired
    // or removed while the prompt is open.
    std::vector<std::filesystem::path> shared;
    for (auto const& paired : helper::paired_workspaces(home))
        if (helper::is_shared(paired.config)) shared.push_back(paired.dir.dir);
    for (auto const& folder : shared) helper::pause_workspace(*app.state.run, folder);
    std::expected<void, Error> outcome;
    try {
        outcome = co_await run_blocking(app.runtime, [home, limits = app.state.periods.elevation] { return service_install_elevated(home, limits); });
    } catch (...) {
        // An exception becomes a failure here instead of leaving the coroutine, so the resume
        // below still runs and the shared workspaces do not stay paused.
        outcome = fail(background_stop_text(std::current_exception()));
    }
    for (auto const& folder : shared) helper::resume_workspace(*app.state.run, folder);
    start_unless_paused(app.state);
    co_return service_answer(outcome);
}

Task<PageAnswer> remove_service_command(App& app, PageArgs) {
    auto const home = app.state.home;
    std::expected<void, Error> outcome;
    try {
        outcome = co_await run_blocking(app.runtime, [home, limits = app.state.periods.elevation] { return service_remove_elevated(home, limits); });
    } catch (...) {
        outcome = fail(background_stop_text(std::current_exception()));
    }
    // A failed or dismissed removal leaves the runners as they are, whereas installing makes this
    // call after a failure too.
    if (outcome) start_unless_paused(app.state);
    co_return service_answer(outcome);
}

}  // namespace palvenor::tray
