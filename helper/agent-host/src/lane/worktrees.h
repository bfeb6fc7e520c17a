#pragma once
// The git worktrees agent tasks run in, beside a repository's main checkout: a lane's own worktree
// (reused from task to task and put on each task's branch), a task's worktree of its own named after
// its branch, and the landing script written into the repository's shared git folder. Every operation
// blocks on git; the host runs them on its blocking pool.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/lane/git.h"
#include "platform/error.h"

namespace palvenor::agent {

// One worktree as "git worktree list --porcelain" lists it.
struct WorktreeEntry {
    std::string path;    // as git prints it
    std::string branch;  // short name; empty on a detached HEAD
    bool operator==(WorktreeEntry const&) const = default;
};

// Where a task works.
struct WorktreeInfo {
    std::filesystem::path path;
    std::string branch;  // empty for a lane worktree not yet put on a task branch
    std::string base;    // the main checkout's branch at the time of the call
    std::filesystem::path main;
    bool created = false;  // this call added the worktree
    bool operator==(WorktreeInfo const&) const = default;
};

enum class KeepBranches { No, Yes };

// The worktrees of the folder's repository, the main checkout first.
std::expected<std::vector<WorktreeEntry>, Error> list_worktrees(std::filesystem::path const& folder,
                                                                GitLimits const& limits = {});

// The resolved path of the repository's shared git folder. Error beyond git's: "git directory not
// found: {}".
std::expected<std::filesystem::path, Error> git_common_dir(std::filesystem::path const& folder,
                                                           GitLimits const& limits = {});

// Lane names, branch names and branch prefixes: 1 to 120 bytes of ASCII letters, digits, "-", ".",
// "/" and "_"; not beginning with "-", "." or "/"; not ending with ".", "/" or ".lock"; no ".." or "//".
bool valid_git_name(std::string_view name);

// The path resolved (absolute, links and "." or ".." parts taken out); none when it cannot be.
std::optional<std::filesystem::path> resolved_path(std::filesystem::path const& path);

// The branch's name as one folder or file name: every "/" becomes "-".
std::string branch_leaf(std::string_view branch);

// "{name}.worktrees" beside the main checkout; none for a checkout without a parent folder.
std::optional<std::filesystem::path> worktrees_folder(std::filesystem::path const& main);

// "<shared git folder>/palvenor/landed/<leaf>", where the landing script records a landed branch.
std::filesystem::path landed_marker(std::filesystem::path const& common, std::string_view branch);

// Writes `script` as "palvenor/land.sh" into the shared git folder of `main`, through a temporary file
// and a rename (a link there is replaced, never followed); a regular file that already holds exactly
// `script` is left untouched. Gives the file's path. Error beyond git's: "cannot write {}: {}".
std::expected<std::filesystem::path, Error> install_land_script(std::filesystem::path const& main,
                                                                std::string_view script, GitLimits const& limits = {});

// The lane's worktree "<worktrees folder>/<lane>": the listed one when there is one (on whatever
// branch it is), else a new one, detached at the main checkout's branch. Writes the landing script
// first.
std::expected<WorktreeInfo, Error> open_lane_worktree(std::filesystem::path const& repo, std::string_view lane,
                                                      std::string_view land_script, GitLimits const& limits = {});

// A task's worktree of its own: the listed worktree of its branch (or, with a prefix, of the newest
// branch of that prefix) when there is one, else a new worktree named after the branch's leaf, on the
// existing branch or on a new one from the main checkout's branch. Writes the landing script first.
std::expected<WorktreeInfo, Error> recreate_lane_worktree(std::filesystem::path const& repo, std::string_view prefix,
                                                          std::string_view branch, std::string_view land_script,
                                                          GitLimits const& limits = {});

// A lane's worktree as a branch switch finds it: git's answers to the questions the switch decides on.
// They are read side by side, and may be read before the task's branch is known.
struct LaneWorktreeLook {
    std::filesystem::path worktree;
    std::expected<std::string, Error> changes;   // changes to tracked files, as status lists them
    std::expected<std::string, Error> branches;  // the local branches, newest commit first, with their worktrees
    std::optional<std::filesystem::path> common;  // the shared git folder; none when git's files do not say
};
LaneWorktreeLook look_at_lane_worktree(std::filesystem::path const& worktree, GitLimits const& limits = {});

// Puts a lane's clean worktree on the task's branch (chosen as for `recreate_lane_worktree`), then lets
// the previous task's branch go: deleted unless branches are kept, its landed marker removed.
std::expected<WorktreeInfo, Error> checkout_task_branch(std::filesystem::path const& worktree, std::string_view prefix,
                                                        std::string_view branch, std::string_view previous,
                                                        KeepBranches keep, GitLimits const& limits = {});
// The same from a look taken a moment before (nothing but a person can change the idle lane's worktree
// meanwhile, and git itself refuses a switch that would overwrite a change).
std::expected<WorktreeInfo, Error> checkout_task_branch(LaneWorktreeLook const& look, std::string_view prefix,
                                                        std::string_view branch, std::string_view previous,
                                                        KeepBranches keep, GitLimits const& limits = {});

}  // namespace palvenor::agent
