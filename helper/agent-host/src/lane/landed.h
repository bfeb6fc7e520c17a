#pragma once
// Landed work: telling whether a lane's work has landed, and removing the worktrees (and, unless they
// are kept, the branches) whose work has landed or that were left unused for a day. A worktree is only
// ever removed by git's plain "worktree remove", which refuses one holding changes or untracked files;
// its ignored files go with it. Every operation blocks on git and never fails: a failure keeps the
// worktree.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/lane/git.h"
#include "helper/agent-host/src/lane/worktrees.h"

namespace palvenor::agent {

enum class CleanIsEnough { No, Yes };

// Whether the folder's repository has landed work: "palvenor/landed" in its shared git folder can be
// listed and holds at least one entry.
bool has_landed_markers(std::filesystem::path const& folder, GitLimits const& limits = {});

// Whether the lane's worktree is clean (changes to tracked files count, untracked files do not) and,
// unless a clean worktree is enough, holds nothing beyond the main checkout's branch or has its
// branch's landed marker.
bool lane_work_landed(std::filesystem::path const& worktree, std::string_view branch, CleanIsEnough clean_is_enough,
                      GitLimits const& limits = {});

// Removes one task worktree once its branch is contained in the main checkout's branch, then its
// branch (unless kept) and its landed marker. True when the worktree was removed.
bool clean_landed(std::filesystem::path const& worktree, KeepBranches keep, GitLimits const& limits = {});

// Removes every worktree of the repository whose branch has landed (its marker is there) or that is
// stale (its ".git" file untouched for more than a day, inside the worktrees folder), when its branch
// is merged and no folder of the list that applies lies inside it: `keep_when_landed` for landed ones,
// `keep_when_stale` for the others. A landed worktree that git refuses to remove because it holds files
// in no commit stays, and is logged once per run. Gives the removed worktrees' paths as git lists them.
std::vector<std::string> sweep_landed_worktrees(std::filesystem::path const& repo,
                                                std::vector<std::filesystem::path> const& keep_when_stale,
                                                std::vector<std::filesystem::path> const& keep_when_landed,
                                                KeepBranches keep, GitLimits const& limits = {});

// Whether a worktree whose ".git" file last changed at `changed` is stale at `now`: more than a day
// (86,400 s) before, the age counted in whole seconds, so that one exactly a day old is not yet; a time
// in the future is not stale.
bool stale_at(std::filesystem::file_time_type changed, std::filesystem::file_time_type now);

// The worktree side of the host's landed-work clean-up; tests put in recording ones.
class LandedWorktrees {
public:
    virtual ~LandedWorktrees() = default;
    // Blocking: sweeps the folder's repository, sparing the worktrees that hold a session's folder
    // (for a landed worktree only a busy or held session's), keeping task branches when asked; gives
    // the folders of the removed worktrees.
    virtual std::vector<std::filesystem::path> sweep_landed_worktrees(
        std::filesystem::path const& folder, std::vector<std::filesystem::path> const& session_folders,
        std::vector<std::filesystem::path> const& busy_folders, bool keep_branches) = 0;
};

// The real worktree side: `sweep_landed_worktrees` with the sessions' folders as the stale list and the
// busy or held ones as the landed list.
std::shared_ptr<LandedWorktrees> landed_worktrees(GitLimits const& limits = {});

}  // namespace palvenor::agent
