#pragma once
// Which folder of this computer a task works in: the board's folder (a "<root>:<path>" workspace
// path, "~", "~/..." or a full path) when it names an existing folder this computer may work in, else
// the board repository's local clone under the clone roots, else none (the session layer then makes a
// scratch folder). A "~" or full path counts only inside a storage root or a clone root (links
// resolved): the workspace cannot send an agent into any folder of the account. Task setup never
// clones.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/lane/git.h"
#include "helper/agent-host/src/pb/records.h"
#include "workspace-paths/roots.h"

namespace palvenor::agent {

enum class TaskFolderKind { Folder, Repo, Scratch };

// "folder", "repo", "scratch".
std::string_view folder_kind_name(TaskFolderKind kind);

struct TaskFolder {
    std::optional<std::filesystem::path> folder;  // none for Scratch
    TaskFolderKind kind = TaskFolderKind::Scratch;
    bool operator==(TaskFolder const&) const = default;
};

// Blocking (file system, git). A workspace path that does not resolve is logged ("agent host: the
// board's folder {} does not open here: {}"), a "~" or full path outside the roots too ("agent host:
// the folder {} is outside this computer's storage roots"); both go on to the clone.
TaskFolder resolve_task_folder(HostSettings const& settings, std::vector<paths::RootEntry> const& roots,
                               std::string_view repo, std::string_view folder_text, GitLimits const& limits = {});

}  // namespace palvenor::agent
