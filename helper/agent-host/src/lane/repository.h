#pragma once
// Finding the local clone of a repository under the folders that hold a person's repositories, or
// where a new clone of it would go.
#include <expected>
#include <optional>
#include <string>

#include "helper/agent-host/src/lane/git.h"
#include "workspace-paths/clones.h"

namespace palvenor::agent {

// The repository asked for: its remote address and, optionally, a branch and a commit it must have.
struct RepoRequest {
    std::string remote;
    std::optional<std::string> branch;
    std::optional<std::string> sha;
};

// Blocking (folders, git). The first candidate under the clone roots, in order, that is a clone (its
// ".git" a folder, so a worktree never counts) whose origin names the same repository decides: found,
// when it has the requested branch and commit, else the error of the missing one. With no such clone,
// what `clone_target_for` answers.
std::expected<paths::RepoLocation, paths::CloneError> locate_repository(RepoRequest const& request,
                                                                        paths::CloneSettings const& settings,
                                                                        GitLimits const& limits = {});

}  // namespace palvenor::agent
