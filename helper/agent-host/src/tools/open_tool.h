#pragma once
// Opening a coding tool on a repository for an open link: finding the local clone among the folders
// that hold the person's repositories, cloning it when the person approved, and starting the tool.
// Editors (cursor, vscode, zed) start on the clone's folder; the terminal agents (codex_cli,
// claude_code) start in a new terminal window with the prompt as one argument after "--" and in
// PALVENOR_PROMPT_TEXT. Programs are started by argument lists, never through a shell or a script;
// nothing started is waited for.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workspace-paths/clones.h"
#include "workspace-paths/open_plan.h"

namespace palvenor::agent {

struct Launched {
    bool operator==(Launched const&) const = default;
};
struct CloneRequired {
    std::string remote;
    std::string target;
    bool operator==(CloneRequired const&) const = default;
};
struct LaunchFailed {
    std::string message;
    std::optional<std::string> command;  // a command line a person can run by hand instead
    bool operator==(LaunchFailed const&) const = default;
};
using LaunchOutcome = std::variant<Launched, CloneRequired, LaunchFailed>;

struct LaunchLimits {
    std::chrono::milliseconds clone = std::chrono::minutes(15);  // one whole git clone
};

// The link's tool opened on its repository; blocks for as long as a clone takes.
LaunchOutcome plan_launch(std::string_view link, std::optional<std::string> const& prompt, bool clone,
                          paths::CloneSettings const& settings, paths::LaunchPrograms const& programs,
                          LaunchLimits const& limits = {});

// Starts the planned tool: an editor directly, a terminal agent in the first terminal program found.
std::expected<void, LaunchFailed> launch_program(paths::LaunchPlan const& spec);

// The argument list that opens `folder` in a terminal running `command`: gnome-terminal, konsole,
// xfce4-terminal or xterm, the first found; none when no terminal program is found.
std::optional<std::vector<std::string>> terminal_argv(std::filesystem::path const& folder,
                                                      std::vector<std::string> const& command);

// "git clone -- <remote> <target>" with terminal prompts off and no input, within the limit (then
// git's whole process group is killed). The failure text for people; a clone that fails takes away
// what it made (the target and the folders made for it), and nothing that was there before.
std::expected<void, Error> clone_repository(std::string_view remote, std::filesystem::path const& target,
                                            LaunchLimits const& limits = {});

// What to tell a person whose tool's program was not found (the program as the plan gives it).
std::string program_missing_text(paths::LaunchPlan const& spec);

// One POSIX shell command line: every word through `shell_quote`, joined by blanks.
std::string shell_command_text(std::string_view program, std::vector<std::string> const& args);
// The word unchanged when it is made only of ASCII letters, digits and "-./:@_"; else between single
// quotes with each single quote written '\''; an empty word is ''.
std::string shell_quote(std::string_view word);

}  // namespace palvenor::agent
