#pragma once
// A task's local folder and its tear-down. For now the folder is the board's folder (through its
// storage root, or a full path inside a storage root or a clone root), else a local clone of the
// board's repository under the clone roots, else none; the tear-down closes the task's session.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/host/services.h"
#include "workspace-paths/clones.h"
#include "workspace-paths/roots.h"

namespace palvenor::agent {

enum class TaskFolderKind { Folder, Repo, Scratch };

struct TaskFolder {
    std::optional<std::filesystem::path> folder;  // none for Scratch
    TaskFolderKind kind = TaskFolderKind::Scratch;
    bool operator==(TaskFolder const&) const = default;
};

// Blocking (file system, git). A prefixed folder text that does not resolve is logged ("agent host:
// the board's folder {} does not open here: {}"), a full path outside every root too ("agent host:
// the folder {} is outside this computer's storage roots"); both count as absent.
TaskFolder resolve_task_folder(HostSettings const& settings, std::vector<paths::RootEntry> const& roots,
                               std::string_view repo, std::string_view folder_text,
                               paths::GitRunner const& git = paths::default_git_runner());

// Closes the task's agent session; an empty id does nothing.
Task<void> teardown_task(std::string task_session_id, SessionAgent& agent);

}  // namespace palvenor::agent
