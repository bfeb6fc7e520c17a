#pragma once
// Taking down the docker compose stacks that were started from task worktrees the agent host has
// removed, and `run_logged`, which runs one external program with a time limit and logs its failures.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

// Time limits of the docker commands, with their defaults.
struct ComposeLimits {
    std::chrono::milliseconds listing{30'000};     // listing the stacks of one folder
    std::chrono::milliseconds take_down{180'000};  // taking one stack down
};

// Finds the stacks whose containers carry the working-folder label of one of `folders` and takes
// down, with its orphans, each of them all of whose containers run from those folders: a stack that
// also runs from elsewhere (a project name shared with the main checkout) is left alone. Its volumes
// go too only when the stack carries compose's default project name of the folder, so that volumes of
// a name shared with other checkouts stay. One docker command at a time. Meant to be started as a
// detached task; it reports nothing to its caller, only log lines. An empty list, or no docker on
// this computer, does nothing.
Task<void> reap_compose_stacks(std::vector<std::filesystem::path> folders, ComposeLimits limits = {});

// The project name docker compose gives a stack of `folder` when the compose file names none: the
// folder's last part in lower case, keeping only "a" to "z", "0" to "9", "-" and "_".
std::string compose_default_project_name(std::filesystem::path const& folder);

// Runs `program` with `args` (each one argument, no shell) in the temporary folder, with the agent
// host's environment and PATH set to `child_path()`, no standard input, and gives its standard output
// (lossily decoded UTF-8) when it exits with code 0. Any other exit code writes one log line
// "[palvenor agent] {program} {args}: {trimmed standard error}" and gives nothing. A program that
// cannot start, or is still running at `limit`, gives nothing and no log line. The child's process
// group is killed at `limit`, and when the run is abandoned (cancelled or destroyed) before it ended.
// `env` ("NAME=value" entries, PATH among them) replaces that environment when given.
Task<std::optional<std::string>> run_logged(std::chrono::milliseconds limit, std::filesystem::path program,
                                            std::vector<std::string> args,
                                            std::optional<std::vector<std::string>> env = std::nullopt);

// The same run, telling apart the three outcomes: output, nothing, or timed out (killed at the limit).
struct LoggedRun {
    std::optional<std::string> out;
    bool timed_out = false;
};
Task<LoggedRun> run_logged_outcome(std::chrono::milliseconds limit, std::filesystem::path program,
                                   std::vector<std::string> args,
                                   std::optional<std::vector<std::string>> env = std::nullopt);

}  // namespace palvenor::agent
