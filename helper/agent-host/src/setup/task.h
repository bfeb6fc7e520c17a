#pragma once
// A task's local folder and its tear-down. For now the folder is the board's folder (through its
// storage root, or a full path inside a storage root or a clone root), else a local clone of the
// board's repository under the clone roots, else none; the tear-down closes the task's session.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/host/services.h"
#include "helper/agent-host/src/lane/git.h"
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
                               std::string_view repo, std::string_view folder_text, GitLimits const& limits = {});

// Closes the task's agent session; an empty id does nothing.
Task<void> teardown_task(std::string task_session_id, SessionAgent& agent);

// ---- Opening a task's or chat's agent session (the relay's openings use it) ----
// Opens an agent session for the session's snapshot: in the folder its thread chose for this
// computer, else in a scratch folder. No token, run record, lane or worktree yet.
Task<std::expected<OpenedSession, SetupFailure>> setup_task_run(AgentState& state, SessionSnapshot snapshot);
// The after-turn step of a card's task: whether the session must forget its binding. Always no for now.
Task<bool> settle_task_lane(SessionSnapshot snapshot, bool turn_flag);

// A failure travels through the session's opener as "{code}: {message}"; text without a code before
// its first ": " reads as code "" with the whole text as the message.
std::string setup_failure_text(SetupFailure const& failure);
SetupFailure setup_failure_from_text(std::string_view text);

// The session opener of the host's chats: setup_task_run over the agent state.
class TaskRunOpener final : public SessionOpener {
public:
    explicit TaskRunOpener(AgentStateHandle state) : m_state(std::move(state)) {}
    Task<std::expected<OpenedSession, std::string>> open_session(SessionSnapshot snapshot, Replay replay) override;

private:
    AgentStateHandle m_state;
};

}  // namespace palvenor::agent
