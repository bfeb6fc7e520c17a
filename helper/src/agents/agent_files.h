#pragma once
// The agent files of this computer: the agent-host home, "agents.json" in the helper home (the
// coding tools the owner linked, the program paths set for them, the owner's permission ceiling) and
// each workspace's "agent-settings.json" (the workspace's agent settings for this computer).
//
// Every read-change-save of one of these files runs under a mutex of this process and a lock on a
// lock file beside it, shared with other processes, and writes through a temporary file and a
// rename, so that overlapping changes never lose one another and no reader sees half a file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/helper_services.h"
#include "helper/src/home/config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

// How long a change waits for another writer's lock on the same file.
struct AgentFileLimits {
    std::chrono::milliseconds lock{5000};
};

// PALVENOR_AGENT_HOST_HOME as it stands (empty included), else "~/.palvenor/agent-host", else the
// relative ".palvenor/agent-host". Computed on every call; not created here.
std::filesystem::path agent_host_home();

// The owner's "linked" switches of the coding tools, as the agent host reads them.
using Linked = agent::LinkedTools;

// The program paths, as the agent host reads them.
using Programs = agent::Programs;

struct AgentsConfig {
    Linked linked;
    Programs programs;
    // The owner's limit on what the workspace may grant ("ask", "accept_edits" or "autonomous"), as
    // the file holds it; none when the file has no such text. Every save writes it back.
    std::optional<std::string> permission_ceiling;
    friend bool operator==(AgentsConfig const&, AgentsConfig const&) = default;
};

inline constexpr char kAgentsFile[] = "agents.json";
inline constexpr char kDefaultCeiling[] = "accept_edits";

// "agents.json" in `folder`; whatever cannot be read (missing, not UTF-8, rejected) gives the defaults.
AgentsConfig load_agents_config(std::filesystem::path const& folder);
// The pretty form written to ".agents.json.tmp" and renamed over "agents.json"; the folder is made.
// Errors: the system's text when the folder cannot be made, else "could not save {path}: {system}".
// It takes no lock: a change of the file goes through `change_agents_config`, which saves with this.
std::expected<void, Error> save_agents_config(std::filesystem::path const& folder, AgentsConfig const& config);
// Load, `change`, save (`save_agents_config`), all under the file's lock.
std::expected<void, Error> change_agents_config(std::filesystem::path const& folder,
                                                std::function<void(AgentsConfig&)> const& change,
                                                AgentFileLimits limits = {});
// The flag of a brand id ("claude", "codex", "cursor", "grok", "antigravity"); false for any other text.
bool is_linked(Linked const& linked, std::string_view brand);
// Sets the flag of a brand id; false (nothing changed) for any other text.
bool set_linked(Linked& linked, std::string_view brand, bool on);
// The ceiling in force: the file's text when it is one of the three, else "accept_edits".
std::string permission_ceiling(AgentsConfig const& config);
// The file form of a record (two-space pretty JSON, no newline at the end).
std::string agents_config_text(AgentsConfig const& config);

// `ToolPaths` and `WorkspaceSettings` are the records of the workspace's answer (home/config.h).

inline constexpr char kSettingsFile[] = "agent-settings.json";

std::filesystem::path workspace_settings_path(std::filesystem::path const& home, std::string_view workspace);
// The workspace's copy; whatever cannot be read gives the defaults.
WorkspaceSettings load_workspace_settings(std::filesystem::path const& home, std::string_view workspace);
// Writes the copy when it differs from `settings` or is missing; a failure is logged
// ("Agents: could not keep this workspace's settings: {}"), not returned.
void save_workspace_settings(std::filesystem::path const& home, std::string_view workspace,
                             WorkspaceSettings const& settings, AgentFileLimits limits = {});
// The file form (two-space pretty JSON, no newline at the end).
std::string workspace_settings_text(WorkspaceSettings const& settings);

namespace detail {
// The system's text of a failed replace of `target` through `temp` (the writer's message without
// its "could not write {path}: " start).
std::string system_reason(Error const& error, std::filesystem::path const& temp, std::filesystem::path const& target);
// The lock file beside `file`: ".{name}.lock".
std::filesystem::path lock_file_beside(std::filesystem::path const& file);
}  // namespace detail

}  // namespace palvenor::helper
