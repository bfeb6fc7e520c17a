/*
 * Builds the command line and environment for git, runs it under a time limit and turns the
 * outcome into a result or an error text. `run_git_process` reports only a failed start or a
 * timeout as an error and hands back any exit status; `run_lane_git` adds the limit by command and
 * treats a non-zero exit as an error too.
 */
#include "helper/agent-host/src/lane/git.h"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/agent-host/src/agent/programs.h"
#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// Where git is: looked up like every other program the host starts (the tool folders first).
std::optional<std::filesystem::path> lane_git_program() { return locate_program("git", paths::OpenTool::claude_code); }

// `text` without white space at its end; white space at its start stays.
std::string without_trailing_space(std::string_view text) {
    // The trimmed view points into `text`, so the pointer difference is the length of the leading
    // white space. For "  a b \n" it is 2 and the kept size 3, so the first 5 characters stay: "
    // a b". Leading space matters in output such as that of "status --porcelain", where it is a
    // status column.
    auto const kept = text::trim_white_space(text);
    if (kept.empty()) return {};
    return std::string(text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size()));
}

std::string git_args_text(std::vector<std::string> const& args) { return fmt::format("{}", fmt::join(args, " ")); }

}  // namespace

// Looks only at the first two arguments, so the command must come first; settings such as "-c"
// belong in `GitRunExtras::options`. "worktree list" gets the query limit, "worktree add" the
// change limit.
std::chrono::milliseconds git_limit_for(std::vector<std::string> const& args, GitLimits const& limits) {
    if (args.empty()) return limits.query;
    if (args[0] == "checkout") return limits.change;
    if (args[0] == "worktree" && args.size() > 1 && (args[1] == "add" || args[1] == "remove")) return limits.change;
    return limits.query;
}

std::vector<std::string> git_environment() {
    auto env = paths::default_git_runner().env;
    platform::env_set(env, "LC_ALL", "C");
    platform::env_set(env, "GIT_OPTIONAL_LOCKS", "0");
    platform::env_set(env, "PATH", child_path());
    return env;
}

paths::GitRunner lane_git_runner(GitLimits const& limits) { return paths::GitRunner{git_environment(), limits.query}; }

std::expected<GitRun, Error> run_git_process(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                             std::chrono::milliseconds limit, GitLimits const& limits,
                                             GitRunExtras const& extras) {
    auto const git = lane_git_program();
    if (!git) return fail(fmt::format("git is not available: {}", platform::os_error_text(ENOENT)));
    platform::ProcessOptions options;
    options.argv = {git->string(), "-C", folder.string()};
    // Git takes its global options only before the command name, hence this order.
    options.argv.insert(options.argv.end(), extras.options.begin(), extras.options.end());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto env = git_environment();
    for (auto const& entry : extras.env) {
        // Split at the first equals sign, so "A=b=c" sets A to "b=c"; an entry without one is
        // skipped.
        auto const eq = entry.find('=');
        if (eq != std::string::npos) platform::env_set(env, entry.substr(0, eq), entry.substr(eq + 1));
    }
    options.env = std::move(env);
    options.in = platform::Stdio::Null;
    auto ran = platform::run(std::move(options), "", limit, limits.grace, extras.out);
    if (!ran) {
        // spawn's text is "could not start {program}: {os error}": only the system's part is shown.
        std::string_view text = ran.error().text;
        auto const prefix = fmt::format("could not start {}: ", git->string());
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
        return fail(fmt::format("git is not available: {}", text));
    }
    // A run that hit the limit is an error whatever its status. The message gives whole seconds,
    // cut off: 1,500 ms reads as 1 s.
    if (ran->timed_out) {
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return fail(fmt::format("git {} did not finish within {} s", git_args_text(args), seconds));
    }
    return GitRun{ran->status, std::move(ran->out), std::move(ran->err)};
}

std::expected<std::string, Error> run_lane_git(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                               GitLimits const& limits) {
    auto const ran = TRY(run_git_process(folder, args, git_limit_for(args, limits), limits));
    // Commands that answer through their exit code, such as "merge-base --is-ancestor", give their
    // "no" as an error here.
    if (!ran.status.success())
        return fail(fmt::format("git {} failed: {}", git_args_text(args),
                                text::trim_white_space(text::decode_utf8_lossy(ran.err))));
    return without_trailing_space(text::decode_utf8_lossy(ran.out));
}

}  // namespace palvenor::agent
