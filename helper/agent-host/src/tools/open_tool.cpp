/*
 * Carries out a Palvenor open link: finds or clones the repository and starts the chosen tool in
 * it. plan_launch parses the link, locates the repository, clones it or answers that a clone is
 * required, and has launch_open_link make the plan that launch_program then runs. Terminal agents
 * are started inside a terminal program picked by terminal_argv, other tools directly. Failures
 * come back as text for a person; when a terminal agent's program or a terminal is missing, the
 * shell command to run by hand goes with it.
 */
#include "helper/agent-host/src/tools/open_tool.h"

#include <fmt/format.h>

#include <system_error>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/lane/repository.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using paths::OpenTool;

constexpr std::string_view kProgramPathsHint =
    "or set its path under Program paths on this computer's row in Palvenor.";

LaunchFailed failed(std::string message, std::optional<std::string> command = std::nullopt) {
    return LaunchFailed{std::move(message), std::move(command)};
}

// Our environment with PATH set to the tools' search path, then the plan's pairs in order.
std::vector<std::string> child_environment(paths::LaunchEnv const& pairs) {
    auto env = platform::current_environment();
    platform::env_set(env, "PATH", child_path());
    // The plan's pairs are applied after PATH, so a PATH among them takes the place of the one set
    // above.
    for (auto const& [name, value] : pairs) platform::env_set(env, name, value);
    return env;
}

// Whole minutes from one up are given in minutes, everything else in seconds rounded up: 120000 ms
// is "2 minutes", 90000 ms is "90 seconds" and 1500 ms is "2 seconds".
std::string duration_text(std::chrono::milliseconds limit) {
    if (limit >= std::chrono::minutes(1) && limit % std::chrono::minutes(1) == std::chrono::milliseconds::zero()) {
        auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
        return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
    }
    auto const seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

// An allow list: a character left out of it merely gets its word quoted, while adding one that the
// shell treats specially would make shell_quote return that word bare and change its meaning.
bool is_plain_shell_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
}

}  // namespace

// Quotes one word for a POSIX shell. Within single quotes only the quote itself is special, so
// each one closes the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'. An empty word becomes '' because it would otherwise vanish from the command.
std::string shell_quote(std::string_view word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_shell_char)) return std::string(word);
    std::string out = "'";
    for (char const c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string shell_command_text(std::string_view program, std::vector<std::string> const& args) {
    std::string out = shell_quote(program);
    for (auto const& arg : args) out += " " + shell_quote(arg);
    return out;
}

std::string program_missing_text(paths::LaunchPlan const& spec) {
    auto const& program = spec.program;
    switch (spec.tool) {
        case OpenTool::cursor:
            return fmt::format("Cursor's `{}` command was not found. In Cursor run \"{}\", {}", program,
                               "Shell Command: Install 'cursor' command in PATH", kProgramPathsHint);
        case OpenTool::vscode:
            return fmt::format("VS Code's `{}` command was not found. In VS Code run \"{}\", {}", program,
                               "Shell Command: Install 'code' command in PATH", kProgramPathsHint);
        case OpenTool::codex_cli:
            return fmt::format("`{}` was not found on this computer. Install Codex, {}", program, kProgramPathsHint);
        case OpenTool::claude_code:
            return fmt::format("`{}` was not found on this computer. Install Claude Code, {}", program, kProgramPathsHint);
        case OpenTool::zed: break;
    }
    return fmt::format("`{}` was not found on this computer. Install Zed, {}", program, kProgramPathsHint);
}

// Takes the first terminal found, in table order, and puts the command after the option that makes
// that terminal read the rest as a command line. With konsole, folder "/w" and command
// "/bin/codex" the arguments after the program are --workdir, /w, -e, /bin/codex. xterm gets no
// folder option and depends on the folder that launch_program starts it in.
std::optional<std::vector<std::string>> terminal_argv(std::filesystem::path const& folder,
                                                      std::vector<std::string> const& command) {
    auto const dir = folder.string();
    struct Terminal {
        char const* name;
        std::vector<std::string> options;
    };
    Terminal const terminals[] = {
        {"gnome-terminal", {"--working-directory=" + dir, "--"}},
        {"konsole", {"--workdir", dir, "-e"}},
        {"xfce4-terminal", {"--working-directory=" + dir, "-x"}},
        {"xterm", {"-e"}},
    };
    for (auto const& t : terminals) {
        auto found = locate_program(t.name, OpenTool::claude_code);
        if (!found) continue;
        std::vector<std::string> argv{found->string()};
        argv.insert(argv.end(), t.options.begin(), t.options.end());
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    return std::nullopt;
}

std::expected<void, LaunchFailed> launch_program(paths::LaunchPlan const& spec) {
    auto found = locate_program(spec.program, spec.tool);
    bool const terminal = paths::is_terminal_agent(spec.tool);
    if (!found) {
        if (terminal) return std::unexpected(failed(program_missing_text(spec), shell_command_text(spec.program, spec.args)));
        return std::unexpected(failed(program_missing_text(spec)));
    }
    std::vector<std::string> command{found->string()};
    command.insert(command.end(), spec.args.begin(), spec.args.end());
    if (terminal) {
        auto argv = terminal_argv(spec.folder, command);
        if (!argv)
            return std::unexpected(failed("no terminal program was found on this computer",
                                          shell_command_text(spec.program, spec.args)));
        auto child = platform::launch_detached(*argv, child_environment(spec.env), spec.folder);
        if (!child) return std::unexpected(failed(fmt::format("could not open a terminal: {}", child.error().text)));
        // The tool goes on running by itself; reaping it in the background keeps it from staying a
        // zombie after it ends, without a wait here.
        platform::reap_in_background(std::move(*child));
        return {};
    }
    auto child = platform::launch_detached(command, child_environment(spec.env), spec.folder);
    if (!child)
        return std::unexpected(failed(fmt::format("could not start {}: {}", found->string(), child.error().text)));
    platform::reap_in_background(std::move(*child));
    return {};
}

std::expected<void, Error> clone_repository(std::string_view remote, std::filesystem::path const& target,
                                            LaunchLimits const& limits) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // What a failed clone takes away again is only what this clone made: the target when it was not
    // there, and the folders made for it, from the deepest up, each while it is empty.
    bool const target_was_there = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
    // Collects the missing parents, deepest first, up to the first folder that exists. For target
    // /w/a/b/repo with only /w there, it holds /w/a/b and then /w/a, the order in which they can
    // be removed again.
    std::vector<fs::path> made;
    for (auto folder = target.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) break;
        made.push_back(folder);
    }
    auto undo = [&](std::string message) {
        std::error_code ignored;
        // The test for the target ran before git did, so whatever stood there beforehand is left
        // alone. A path whose state could not be read also counts as there.
        if (!target_was_there) fs::remove_all(target, ignored);
        for (auto const& folder : made)
            if (!fs::remove(folder, ignored)) break;
        return std::unexpected(Error{std::move(message)});
    };
    if (auto const parent = target.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return undo(fmt::format("could not create {}: {}", parent.string(), ec.message()));
    }
    auto git = paths::default_git_runner();
    platform::env_set(git.env, "PATH", child_path());
    platform::ProcessOptions options;
    // After "--" git takes the remote and the target as plain operands, even when one begins with
    // a dash.
    options.argv = {"git", "clone", "--", std::string(remote), target.string()};
    options.env = std::move(git.env);
    options.in = platform::Stdio::Null;
    auto ran = platform::run(std::move(options), "", limits.clone);
    if (!ran) return undo(fmt::format("could not run git clone: {}", ran.error().text));
    // Checked before the exit status, so that a clone cut off by the limit is reported by that
    // limit and not by whatever git had written until then.
    if (ran->timed_out) return undo(fmt::format("git clone failed: it took longer than {}", duration_text(limits.clone)));
    if (!ran->status.success())
        return undo(fmt::format("git clone failed: {}", text::trim_white_space(text::decode_utf8_lossy(ran->err))));
    return {};
}

LaunchOutcome plan_launch(std::string_view link, std::optional<std::string> const& prompt, bool clone,
                          paths::CloneSettings const& settings, paths::LaunchPrograms const& programs,
                          LaunchLimits const& limits) {
    auto parsed = paths::parse_open_link(link);
    if (!parsed) return failed(fmt::format("Invalid Palvenor link: {}", parsed.error().text()));
    if (settings.clone_roots.empty())
        return failed("No folders hold your repositories on this computer yet: add them on its row in Palvenor.");
    RepoRequest const request{parsed->repo, parsed->branch, parsed->sha};
    auto location = locate_repository(request, settings);
    if (!location) {
        if (location.error().kind == paths::CloneErrorKind::NotApproved)
            return failed(
                "The repository is not in the folders that hold your repositories here: clone it there, or turn on "
                "Clone missing repositories on this computer's row in Palvenor.");
        return failed(fmt::format("Could not find the repository: {}", location.error().text()));
    }
    // A repository that may be cloned but is not there yet is a successful lookup holding
    // NeedsClone. Without `clone` nothing is created: the caller gets the remote and the target,
    // and can call again with `clone` set.
    if (auto const* missing = std::get_if<paths::RepoLocation::NeedsClone>(&location->where)) {
        if (!clone) return CloneRequired{missing->remote, missing->target.string()};
        if (auto cloned = clone_repository(missing->remote, missing->target, limits); !cloned)
            return failed(std::move(cloned.error().text));
        // The first answer still says NeedsClone, so the same request is looked up again to get
        // the location the launch is planned from.
        location = locate_repository(request, settings);
        if (!location) return failed(fmt::format("Could not open the cloned repository: {}", location.error().text()));
    }
    std::optional<std::string_view> prompt_text;
    // This is a view into `prompt`, which outlives the call. No prompt stays distinct from an
    // empty one.
    if (prompt) prompt_text = *prompt;
    auto spec = paths::launch_open_link(*parsed, *location, programs, prompt_text);
    if (!spec) {
        if (spec.error().kind == paths::LaunchErrorKind::PromptRequired)
            return failed(fmt::format("{} needs the task's prompt to start.", paths::tool_id(parsed->tool)));
        return failed(fmt::format("Could not plan the launch: {}", spec.error().text()));
    }
    // Launched says that the process was started, not that the tool has opened the folder.
    if (auto started = launch_program(*spec); !started) return std::move(started.error());
    return Launched{};
}

}  // namespace palvenor::agent
