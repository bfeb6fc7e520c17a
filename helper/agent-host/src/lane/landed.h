#pragma once
// Clean-up of a lane's landed work.
#include <filesystem>

namespace palvenor::agent {

// Blocking: cleans up the work of the lane's worktree that has landed, keeping its task branches when
// asked. Nothing is cleaned yet: the worktree handling comes with its own module.
void clean_landed(std::filesystem::path const& folder, bool keep_branches);

}  // namespace palvenor::agent
