#pragma once
// The one way the agent host's worktree, branch and changes code runs git: the program found where
// installers put it, an environment that keeps git from prompting, translating its messages or taking
// optional locks, no standard input, both outputs read while it runs, and a time limit on every run
// after which git is asked to stop (so that it removes its lock files) and killed a little later.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "workspace-paths/clones.h"

namespace palvenor::agent {

struct GitLimits {
    std::chrono::milliseconds query{30'000};    // every run that only reads
    std::chrono::milliseconds change{600'000};  // "worktree add", "worktree remove" and "checkout"
    std::chrono::milliseconds grace{5'000};     // between SIGTERM to git's process group and SIGKILL
};

// The limit of one run: `change` for the commands that write a working tree, else `query`.
std::chrono::milliseconds git_limit_for(std::vector<std::string> const& args, GitLimits const& limits);

// The environment of every git run: the agent host's, without the variables that point git at another
// repository, with GIT_TERMINAL_PROMPT=0, LC_ALL=C, GIT_OPTIONAL_LOCKS=0 and PATH `child_path()`.
std::vector<std::string> git_environment();

// The same environment for the clone lookups of workspace-paths, with the query limit.
paths::GitRunner lane_git_runner(GitLimits const& limits = {});

struct GitRun {
    platform::ExitStatus status;
    std::string out;  // as git wrote them
    std::string err;
};

// What some runs add: options before the arguments that no message names ("-c" settings), variables
// set on top of the git environment ("NAME=value"), and a sink that takes standard output as git
// writes it (the run's `out` then stays empty).
struct GitRunExtras {
    std::vector<std::string> options;
    std::vector<std::string> env;
    platform::OutputSink out;
};

// Runs "git -C <folder> <options> <args>" under `limit`. Errors: "git is not available: {}" when git
// cannot be found or started, "git {} did not finish within {} s" (the arguments, the limit) at the limit.
std::expected<GitRun, Error> run_git_process(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                             std::chrono::milliseconds limit, GitLimits const& limits = {},
                                             GitRunExtras const& extras = {});

// Runs git for the worktree code and gives its standard output without trailing white space. Beyond
// the errors above, an exit code other than 0 gives "git {} failed: {}" with the arguments and git's
// standard error, trimmed.
std::expected<std::string, Error> run_lane_git(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                               GitLimits const& limits = {});

}  // namespace palvenor::agent
