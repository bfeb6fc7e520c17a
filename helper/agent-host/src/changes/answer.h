#pragma once
// The answer to the workspace's change request: the request's folders and places lead to the
// repositories they belong to (collecting further task keys from the branch and worktree names met on
// the way), then the changes of every key are looked for in every repository, and the first record or
// failure answers. Synchronous; the host runs it on its blocking pool.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/agent-host/src/changes/record.h"
#include "platform/json.h"

namespace palvenor::agent {

struct TaskChangesOptions {
    // The git limits; `run.budget` bounds the whole answer (its deadline is set here).
    ChangesRun run{};
    // Whether a repository a place leads to may be searched, given its main checkout's folder: the
    // host's one folder check. A place's repository counts too when it is the repository of one of the
    // folders. None: every repository counts.
    std::function<bool(std::filesystem::path const&)> counts;
};

// Only the first places are looked at.
inline constexpr std::size_t kChangePlaces = 12;

// {"status": "no_folder"}, "not_git" or "none" with "message" the folder text, "ok" with "changes" the
// record, or "failed" with "message" the failure's first 400 characters. Never fails.
json::Value task_changes(std::vector<std::filesystem::path> const& folders, std::vector<std::string> const& keys,
                         std::vector<std::string> const& places, TaskChangesOptions const& options = {});

enum class FolderLeads { Nowhere, NoCommit, Repository };

// Where a path leads: its repository's main checkout added to `repos` (once), and the task keys of
// the branch or worktree name it met (when that is not the main checkout's branch) added to `keys`.
// With `counts`, a repository whose main checkout it refuses adds nothing and leads nowhere.
FolderLeads resolve_change_folder(std::filesystem::path const& path, std::vector<std::string>& repos,
                                  std::vector<std::string>& keys, ChangesRun const& run = {},
                                  std::function<bool(std::string const&)> const& counts = {});

// The top folder of the work tree holding `folder` and its branch (empty when detached), or nothing.
std::optional<std::pair<std::string, std::string>> repo_top_and_branch(std::filesystem::path const& folder,
                                                                       ChangesRun const& run = {});

}  // namespace palvenor::agent
