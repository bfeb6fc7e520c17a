#pragma once
// The table of known agent sessions: opening a session again in a new adapter (session/load when the
// adapter can, else session/new under an alias), closing, parking (at most four live), dropping, the
// busy and held marks, and the small helpers on session entries.
//
// No adapter request is sent under the table lock: the operations copy what they need, send, and
// lock again to store; a reopen reserves its session so that two reopen it only once.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/adapters/table.h"

namespace palvenor::agent {

// The params of session/new for the entry (session/load adds "sessionId").
json::Value session_open_params(AdapterSession const& session);
std::string current_mode_id(json::Value const& modes);
void set_current_mode_id(json::Value& modes, std::string_view mode);
// {"currentModeId", "availableModes"} of a brand whose levels the host applies; null otherwise.
json::Value client_mode_surface(std::string_view brand);
bool offers_cached_token(json::Value const& init_result);

Task<void> set_session_held(AgentState& state, std::string session_id, bool held);
Task<void> set_session_busy(AgentState& state, std::string session_id, bool busy);
Task<std::vector<std::filesystem::path>> list_sessions(AgentState& state);
// The longest-idle session that is neither busy nor held.
std::optional<std::string> idle_session_id(std::map<std::string, AdapterSession> const& sessions);

// Brings a known session back into the resident adapter of `spec` (which the caller just started).
Task<std::expected<void, Error>> open_agent_session(AgentState& state, AgentSpec spec, std::string session_id);
// Asks the adapter of `spec` to close one session when it is still generation `generation`, alive and able
// to close sessions. Never fails; a failure is logged.
Task<void> close_agent_session(AgentState& state, AgentSpec spec, std::string acp_session_id, std::uint64_t generation);
// Parks a session: its entry stays, its adapter side is closed.
Task<void> release_adapter_session(AgentState& state, std::string session_id);
// Removes a session with its aliases and child sessions, and closes it in its adapter.
Task<void> drop_agent_session(AgentState& state, std::string session_id);
// The same; the name task setup uses (the table lock is taken inside either way).
Task<void> drop_agent_session_task(AgentState& state, std::string session_id);
// Takes a session out of the table with its aliases and child sessions (caller holds the table lock);
// the caller closes it in its adapter after releasing the lock.
std::optional<AdapterSession> take_agent_session(AgentState& state, std::string const& session_id);

// The session's adapter connection and current ACP session id, whether or not the session is open
// there: "unknown agent session" or "agent is not running".
struct SessionConn {
    std::shared_ptr<RpcConn> conn;
    std::string acp_session_id;
};
Task<std::expected<SessionConn, Error>> session_conn(AgentState& state, std::string session_id);
// The ids of the running child sessions whose parent is the session, in no particular order.
std::vector<std::string> running_child_sessions(AgentState& state, std::string const& session_id);
// Gives the state the helper's services (the saved Gemini key among them).
AgentState& agent_with_shared(AgentState& state, std::shared_ptr<HelperServices> services);

// The session's tools token and every other secret its open params carry, masked in `text` (an
// adapter's error may echo the params it was sent).
std::string mask_session_secrets(std::string text, AdapterSession const& session);

// The sessions to park beyond `limit`, longest idle first.
std::vector<std::string> sessions_over_cap(std::vector<LiveSession> const& live, std::size_t limit);
Task<void> park_idle_sessions(AgentState& state, std::vector<LiveSession> live, std::size_t limit);

// After a reopen: takes the answer's modes into the session; true when it must be put back in `mode`
// (adapter modes, and a mode that differs from the answer's current one).
bool needs_mode_restore(AdapterSession& session, std::string const& mode, json::Value const& answer);
// Puts the session back in `mode` (after needs_mode_restore said so); a failure is logged and the
// current mode reported as a session update.
Task<void> set_session_mode(AgentState& state, std::shared_ptr<RpcConn> const& conn, AdapterSession& session,
                            std::string mode, json::Value const& answer);
// Grok Build only: waits (at most the limit) until the session's MCP servers are connected.
Task<void> wait_grok_mcp(AgentState& state, std::shared_ptr<RpcConn> const& conn, std::string brand,
                         std::string acp_session_id);

struct NewSessionOptions {
    std::optional<std::filesystem::path> folder;  // none: a scratch folder
    std::optional<AgentSpec> spec;                // none: the current spec
    std::string tools_url;                        // the workspace tools MCP endpoint
    std::string session_token;                    // its credential for this session; never logged
    std::string tools_kind;                       // "task" or "board"
    std::string session_label;                    // names the session to the endpoint
};
// Opens a new session with the workspace tools server and enters it in the table; answers
// {"session_id", "modes", "models", "cwd"}. The table lock is free during sign-in, session/new and
// the Grok Build wait.
Task<std::expected<json::Value, Error>> new_session(AgentState& state, NewSessionOptions options);

// The working folders of the sessions that are busy or held, in table order.
Task<std::vector<std::filesystem::path>> busy_session_folders(AgentState& state);
// Forgets every session whose working folder is one of `folders` or lies inside one (compared by
// whole path components: "lane-1" holds "lane-1/src", not "lane-10"). The sessions leave the tables
// under the table lock; each is closed in its adapter after the lock is released. Gives their ids.
Task<std::vector<std::string>> forget_sessions_under(AgentState& state, std::vector<std::filesystem::path> folders);

}  // namespace palvenor::agent
