#pragma once
// Local clones of the repository an open link names: comparing repository addresses, the candidate
// folders under a clone root, asking git about a folder, and choosing where a new clone goes. Nothing
// here clones or changes anything on disk.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workspace-paths/open_link.h"

namespace palvenor::paths {

struct CloneSettings {
    std::vector<std::filesystem::path> clone_roots;
    bool clone_on_demand = false;
};

// Two addresses name the same repository when both fields are equal.
struct RemoteKey {
    std::string host;  // ASCII lower case, without port or user
    std::string path;  // without "/" at the ends and without a final ".git"
    bool operator==(RemoteKey const&) const = default;
};

struct RepoLocation {
    struct Found {
        std::filesystem::path folder;
        std::string remote;  // the clone's origin address as git prints it
        std::optional<std::string> branch;
        std::optional<std::string> sha;
        bool operator==(Found const&) const = default;
    };
    struct NeedsClone {
        std::string remote;  // the link's repo
        std::filesystem::path target;
        std::optional<std::string> branch;
        std::optional<std::string> sha;
        bool operator==(NeedsClone const&) const = default;
    };
    std::variant<Found, NeedsClone> where;
};

enum class CloneErrorKind {
    InvalidRemote,
    NoCloneRoots,
    CloneRootUnavailable,
    NotApproved,
    TargetExists,
    BranchNotFound,
    CommitNotFound,
    GitFailed,
};

struct CloneError {
    CloneErrorKind kind;
    std::string first;   // the root, target, branch, sha or git command the text shows
    std::string second;  // the clone folder or git's cause
    std::string text() const;
    bool operator==(CloneError const&) const = default;
};

// How git is run: an explicit environment and a time limit on every call.
struct GitRunner {
    std::vector<std::string> env;  // "NAME=value" entries; PATH in it finds git
    std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// This process's environment without the variables that would point git at another repository, with
// terminal prompts turned off.
GitRunner default_git_runner();

std::expected<RemoteKey, CloneError> normalize_remote(std::string_view address);

// The repository's folder name and its owner (the path segment before it), each a single plain folder
// name; nothing when the address gives none that is safe to use.
struct RepoPathParts {
    std::string name;
    std::optional<std::string> owner;
    bool operator==(RepoPathParts const&) const = default;
};
std::optional<RepoPathParts> repo_path_parts(std::string_view address);

// root/owner/name and root/name (whether or not they exist), then each folder of the root followed by
// each of its folders. Never fails; unreadable folders add nothing.
std::vector<std::filesystem::path> find_clones(std::filesystem::path const& root, std::string_view repo);

// "git -C <repo> ..." as messages show it: the folder itself is never shown.
std::string git_command_text(std::vector<std::string> const& args);

// Runs git in `folder`; true for exit code 0, false for any other exit.
std::expected<bool, CloneError> git_succeeds(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                             GitRunner const& git = default_git_runner());

std::expected<std::string, CloneError> git_remote_url(std::filesystem::path const& folder,
                                                      GitRunner const& git = default_git_runner());
std::expected<bool, CloneError> git_has_branch(std::filesystem::path const& folder, std::string_view branch,
                                               GitRunner const& git = default_git_runner());
std::expected<bool, CloneError> git_has_commit(std::filesystem::path const& folder, std::string_view sha,
                                               GitRunner const& git = default_git_runner());

// Where a new clone of the link's repository goes: the first clone root, then owner and name.
std::expected<RepoLocation, CloneError> clone_target_for(OpenLink const& link, CloneSettings const& settings);

}  // namespace palvenor::paths
