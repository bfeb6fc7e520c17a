#pragma once
// The status file "status.json" of a workspace folder: the last status the runner serving the
// workspace here published, and the JSON forms the tray app hands to its page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/session/live_row.h"
#include "platform/json.h"

namespace palvenor::helper {

struct StatusApp {
    std::string id;
    std::string name;
    std::string path;
    std::string source;  // "found", "workspace" or "added"
    std::string icon;    // left out when empty

    friend bool operator==(StatusApp const&, StatusApp const&) = default;
};

struct Job {
    std::string id;
    std::string title;
    std::string status;  // "running", "done" or "failed"
    std::string asked_by;
    std::uint64_t at = 0;
    std::string error;  // left out when empty

    friend bool operator==(Job const&, Job const&) = default;
};

struct AgentsStatus {
    std::string state;  // "off", "waiting" or "running"
    std::string reason;
    std::string message;
    std::uint32_t tasks = 0;
    std::string device;

    friend bool operator==(AgentsStatus const&, AgentsStatus const&) = default;
};

// The agents record for a reason: "off", "held", "no_tools", or any other reason (waiting).
AgentsStatus agents_state_text(std::string_view reason, std::string_view device);

struct Status {
    std::string state;  // "starting", "online", "offline", "stopped" or "removed"
    std::string name;
    std::string mode;
    std::string workspace;
    std::string version;
    std::vector<std::string> apps;
    std::vector<StatusApp> app_list;
    std::vector<std::string> actions;
    std::vector<std::string> roots;
    std::vector<Job> jobs;  // newest first
    std::string message;
    std::optional<AgentsStatus> agents;
    std::uint32_t pid = 0;
    std::uint64_t updated = 0;  // Unix seconds

    friend bool operator==(Status const&, Status const&) = default;
};

// One coding tool in the tray app's answer.
struct ToolStatus {
    std::string brand;
    std::string name;
    bool installed = false;
    std::optional<bool> signed_in;  // null when it cannot be told
    bool linked = false;
    std::string signin;
};

// One agent session running on this computer, in the tray app's answer: the agent host's row of the
// session, after the workspace that runs it.
struct AgentSessionRow : agent::LiveSessionRow {
    std::string workspace;
    std::string workspace_id;
    bool operator==(AgentSessionRow const&) const = default;
};

inline constexpr char kStatusFile[] = "status.json";
inline constexpr char kStatusTemp[] = ".status.json.tmp";

// The record in the folder's "status.json", or nothing when there is no readable, valid one.
std::optional<Status> read_status(std::filesystem::path const& dir);
// Writes the record (pretty, no line feed at the end) through ".status.json.tmp" and a rename.
// Writes of one folder are serialised, within the process and between processes. True when the
// folder's "status.json" now holds the record. A missing folder is made, unless told to leave it
// missing (a write over a pairing whose folder unpairing removed meanwhile then fails).
enum class MissingFolder { Create, Leave };
bool write_status(std::filesystem::path const& dir, Status const& status, MissingFolder missing = MissingFolder::Create);
// The file's text for a record.
std::string status_text(Status const& status);
// The record as a JSON object (same members, order and omissions as the file).
json::Value status_to_value(Status const& status);
json::Value tool_status_to_value(ToolStatus const& tool);
json::Value agent_session_row_to_value(AgentSessionRow const& row);

}  // namespace palvenor::helper
