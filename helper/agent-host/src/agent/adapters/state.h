#pragma once
// The agent state: the one object through which the agent host reaches its coding-tool adapters. It
// holds the home folder, the agent event channel, the helper's services (the saved Gemini key among
// them), the adapter table (resident adapters, known sessions, generation numbers, starts in flight)
// behind one asynchronous lock, the configured program paths, the adapter pins, the session routing
// maps and the status document.
//
// Locks: the adapter table lock is never held across an adapter request, a wait on an adapter, a spawn
// or a stop; a start or a reopen reserves its key in the table instead, and others of that key wait
// for its outcome. The plain locks are held only for a copy or an update.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "helper/agent-host/src/agent/adapters/setup_limits.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/brands.h"
#include "platform/json.h"
#include "platform/process.h"

namespace palvenor::agent {

using namespace std::chrono_literals;

// Every period and limit of the adapter handling; tests shorten them.
struct AdapterLimits {
    Clock::duration init_check = 120s;      // length of each wait of the initialize timer
    Clock::duration init_silence = 120s;    // no standard-error line for this long at a check: fail
    Clock::duration init_overall = 900s;    // more than this since the start at a check: fail
    Clock::duration session_request = 120s; // session/load, session/new, session/set_mode
    Clock::duration session_close = 10s;
    Clock::duration grok_mcp = 30s;
    Clock::duration npm_query = 30s;
    Clock::duration stop_wait = 5s;         // a stopped adapter's group is waited for this long
    std::size_t resident_limit = 6;
    std::size_t live_sessions = 4;
    std::size_t stderr_lines = 50;
    std::size_t stderr_line_bytes = 64 * 1024;
    std::chrono::seconds scratch_age{604800};
    // Sessions: sign-in, the idle sessions kept in the table and those kept open in their adapters.
    Clock::duration authenticate = 45s;
    std::size_t idle_sessions = 64;
    std::size_t open_idle_sessions = 3;
    // Tool setup: sign-in checks, downloads and installs.
    ToolSetupLimits setup{};
};

// The last-write time of the Grok Build sign-in file; none when it cannot be read.
using GrokStamp = std::optional<std::uint64_t>;

struct StderrLines {
    std::mutex mutex;
    std::deque<std::string> lines;  // redacted, oldest first
};

// One running, initialised adapter process.
struct ResidentAdapter {
    AgentSpec spec;
    platform::Child process;  // its whole process group is killed when dropped while it runs
    json::Value init_result;
    Clock::time_point last_used;
    std::shared_ptr<RpcConn> conn;
    std::shared_ptr<StderrLines> last_stderr;
    std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t generation = 0;
    GrokStamp grok_stamp;
    std::string claude_version;  // the Claude adapter version it runs (Claude only)
};
using AdapterHandle = std::shared_ptr<ResidentAdapter>;

// One known agent session.
struct AdapterSession {
    std::string session_id;      // the first session id an adapter gave; the table's key
    std::string acp_session_id;  // the id the serving adapter knows now
    std::filesystem::path cwd;
    std::vector<std::string> denied_servers;
    AgentSpec spec;
    std::optional<std::string> claude_token;  // the session's tools token
    json::Value mcp_servers = json::Value::array();
    json::Value modes;   // {"currentModeId", "availableModes"} or null
    json::Value models;  // or null
    Clock::time_point last_used{};
    std::uint64_t adapter_generation = 0;  // 0: open in no adapter
    bool adapter_modes = false;
    bool busy = false;
    bool held = false;  // held by task setup (a warm lane or a task run)
};

// A start in flight: its key is reserved; others of that key wait for `done`.
struct StartSlot {
    Latch done;
    std::optional<Error> error;  // set before `done`
    // Wakes the initialize wait: set by its answer, or by stop_all_adapters after `cancelled`.
    std::shared_ptr<Latch> wake = std::make_shared<Latch>();
    std::atomic<bool> cancelled{false};
};

struct AdapterTable {
    AgentSpec current_spec;
    std::map<AgentSpec, AdapterHandle> adapters;
    std::map<std::string, AdapterSession> sessions;
    std::uint64_t last_generation = 0;  // the generation of the last adapter whose start succeeded
    std::uint64_t next_generation = 0;  // the last number handed to a start; only grows
    std::map<AgentSpec, std::shared_ptr<StartSlot>> starting;
    std::map<std::string, std::shared_ptr<Latch>> opening;  // sessions being reopened
    std::set<std::string> upgrading;  // sessions whose prompt waits for a newer Claude adapter
};

struct AdapterPaths {
    std::string claude_acp;
    std::string codex_acp;
    std::string antigravity_acp;
    std::string cursor_cli;
    std::string grok_cli;
    bool operator==(AdapterPaths const&) const = default;
};

using AdapterPins = std::map<std::string, std::string>;

struct ChildSession {
    std::string parent;
    bool running = false;
};

// The one implementation of `SessionAgent` (its operations are in agent/session_agent.cpp).
struct AgentState : SessionAgent, std::enable_shared_from_this<AgentState> {
    AgentState(std::filesystem::path home, AgentEventSender events, AdapterLimits limits)
        : home(std::move(home)), events(std::move(events)), limits(limits) {}
    AgentState(AgentState const&) = delete;
    AgentState& operator=(AgentState const&) = delete;

    std::filesystem::path const home;
    AgentEventSender events;
    // The helper's services; the Gemini key comes from here. Null: no saved key.
    std::shared_ptr<HelperServices> services;
    AdapterLimits const limits;
    asio::thread_pool pool{2};  // file work, removals, npm and waits on stopped processes

    AsyncLock adapter_lock;
    AdapterTable adapter_table;  // guarded by adapter_lock

    std::mutex paths_mutex;
    AdapterPaths adapter_paths;
    std::mutex pins_mutex;
    AdapterPins pins;
    std::string const builtin_claude_version = "0.109.0";
    std::mutex aliases_mutex;
    std::map<std::string, std::string> session_aliases;
    std::mutex parents_mutex;
    std::map<std::string, ChildSession> child_sessions;
    std::mutex status_mutex;
    json::Value last_status;
    std::atomic<std::uint64_t> stop_epoch{0};  // grows with every stop of all adapters

    // The session agent's operations, by stable session id.
    Task<std::expected<json::Value, Error>> prompt(std::string session_id, std::string text,
                                                   AgentSpec spec) override;
    Task<std::expected<json::Value, Error>> steer(std::string session_id, std::string text) override;
    Task<std::expected<void, Error>> cancel(std::string session_id) override;
    Task<std::expected<void, Error>> answer_permission(std::string session_id, std::string request_id,
                                                       std::optional<std::string> option_id) override;
    Task<std::expected<void, Error>> answer_question(std::string session_id, std::string request_id,
                                                     json::Value reply) override;
    Task<std::expected<json::Value, Error>> set_mode(std::string session_id, std::string mode_id) override;
    Task<void> close_session(std::string session_id) override;
    Task<bool> holds_session(std::string session_id) override;

    // The host's stop: once set, no adapter starts any more (a models fetch or a kickoff push still
    // running after the stop is refused). Set before the stop takes the adapters out of the table;
    // read under the adapter-table lock where a start reserves its key.
    std::atomic<bool> host_stopped{false};
};
using AgentStateHandle = std::shared_ptr<AgentState>;

// A new state: the pins read from "adapter-pins.json", the installed Node.js runtime registered.
AgentStateHandle new_agent_state(std::filesystem::path home, AgentEventSender events, AdapterLimits limits = {});

// Trims the five paths and replaces them at once.
void set_tool_paths(AgentState& state, AdapterPaths paths);
AdapterPaths tool_paths(AgentState& state);

struct ClaudeVersion {
    std::string version;
    bool pinned = false;  // a pin newer than the built-in version
    bool operator==(ClaudeVersion const&) const = default;
};
ClaudeVersion claude_adapter_version(AgentState& state);

// (major, minor, patch); zeros for a text that does not parse.
std::array<std::uint64_t, 3> parse_adapter_version(std::string_view text);
// Whether the text is a plain version: digits "." digits "." digits, an optional leading "v", an
// optional suffix of letters, digits, "." and "-" after a "-"; at most 64 bytes.
bool is_plain_version(std::string_view text);

// Pins `version` for `brand` at once and writes the pin file (through a temporary file).
std::expected<void, Error> save_adapter_pin(AgentState& state, std::string_view brand, std::string_view version);

bool antigravity_installed(AgentState& state, std::string_view configured);

// ".mcp.json" of the folder, the Claude configuration and its "projects" member for the folder.
std::vector<json::Value> claude_project_mcp_servers(std::filesystem::path const& folder);

// The starting status document.
json::Value initial_agent_status();

// The host's stop: marks the state so that no adapter starts after it; `adapters_stopped` tells.
void mark_host_stopped(AgentState& state);
bool adapters_stopped(AgentState const& state);

}  // namespace palvenor::agent
