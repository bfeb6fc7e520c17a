#pragma once
// Clean-up of a lane's landed work.
#include <filesystem>
#include <memory>
#include <vector>

namespace palvenor::agent {

// Blocking: cleans up the work of the lane's worktree that has landed, keeping its task branches when
// asked. Nothing is cleaned yet: the worktree handling comes with its own module.
void clean_landed(std::filesystem::path const& folder, bool keep_branches);

// ---- Landed worktrees of a repository ----
// Blocking: whether the folder's repository has landed work: "palvenor/landed" inside its git common
// folder ("git rev-parse --git-common-dir" run in the folder) exists and holds at least one entry.
// Any failure (no git, not a repository, an unreadable folder) answers false.
bool has_landed_marks(std::filesystem::path const& folder);

// The worktree side of the landed-work clean-up; tests put in recording ones.
class LandedWorktrees {
public:
    virtual ~LandedWorktrees() = default;
    // Blocking: removes the lane worktrees of the folder's repository whose work has landed and that
    // neither list keeps (the working folders of all sessions, of the busy or held ones), keeping task
    // branches when asked; gives the folders of the removed worktrees.
    virtual std::vector<std::filesystem::path> remove_landed_worktrees(
        std::filesystem::path const& folder, std::vector<std::filesystem::path> const& session_folders,
        std::vector<std::filesystem::path> const& busy_folders, bool keep_branches) = 0;
};

// The worktree side as it stands: nothing is removed until the worktree handling comes with its own
// module.
std::shared_ptr<LandedWorktrees> landed_worktrees();

}  // namespace palvenor::agent
