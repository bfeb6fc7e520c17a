#pragma once
// The launch plan of a coding tool for an open link whose repository has a local clone: which program,
// with which arguments, in which folder and with which environment. Nothing is started here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace-paths/clones.h"
#include "workspace-paths/open_link.h"

namespace palvenor::paths {

// The program of each tool: a name looked up on the search path, or a full path.
struct LaunchPrograms {
    std::string codex_cli;
    std::string claude_code;
    std::string cursor;
    std::string vscode;
    std::string zed;
    std::string const& of(OpenTool tool) const;
};

using LaunchEnv = std::vector<std::pair<std::string, std::string>>;

struct LaunchPlan {
    std::string program;            // trimmed
    std::vector<std::string> args;  // terminal agents: "--" and the prompt; editors: the folder
    std::filesystem::path folder;   // the working folder: the clone
    LaunchEnv env;                  // variables to set for the program, in order
    OpenTool tool;
};

enum class LaunchErrorKind { NeedsClone, PromptRequired, InvalidProgram, InvalidArgument, StartFailed };

struct LaunchError {
    LaunchErrorKind kind;
    std::string first;   // the tool id, the program, the prompt, or the program that failed to start
    std::string second;  // why a start failed
    std::optional<RepoLocation::NeedsClone> clone;  // for NeedsClone
    std::string text() const;
};

// The plan for the link's tool; the prompt is used by the terminal agents only.
std::expected<LaunchPlan, LaunchError> launch_open_link(OpenLink const& link, RepoLocation const& location,
                                                        LaunchPrograms const& programs,
                                                        std::optional<std::string_view> prompt);

std::expected<LaunchPlan, LaunchError> launch_terminal_agent(OpenTool tool, std::string_view program,
                                                             std::filesystem::path const& folder, LaunchEnv env,
                                                             std::optional<std::string_view> prompt);

std::expected<LaunchPlan, LaunchError> launch_editor(OpenTool tool, std::string_view program,
                                                     std::filesystem::path const& folder, LaunchEnv env);

// The program text trimmed; refused when empty or holding a control character.
std::expected<std::string, LaunchError> validate_program(std::string_view program);

}  // namespace palvenor::paths
