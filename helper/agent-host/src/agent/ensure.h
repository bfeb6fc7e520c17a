#pragma once
// Ensuring a session is open on the running adapter of its spec before a request goes out (reopening
// it with session/load, or with session/new under an alias, when it is not), the session's mode
// changes, and the routing of adapters' session updates back to the ids the host knows: the stable id
// after a recovery, the parent for a subagent's work.
//
// No ACP request or wait runs under the table lock: a start reserves its adapter key and a reopening
// its session, so others of that key or session wait for that outcome while the rest go on.
#include <expected>
#include <string>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// The connection of the session's running adapter and the ACP session id to put into a request,
// after starting the adapter and reopening the session there when needed.
Task<std::expected<SessionConn, Error>> ensure_agent_session(AgentState& state, std::string session_id);

// Sends session/set_mode when the adapter gave the session its modes, else only records the mode;
// the adapter's result, or {} when only recorded.
Task<std::expected<json::Value, Error>> switch_session_mode(AgentState& state, std::string session_id,
                                                            std::string mode_id);
// Records the mode the session is in (its stored modes, when they are an object).
Task<void> note_current_mode(AgentState& state, std::string session_id, std::string mode_id);

// The params of one session update with the session named as the host knows it: an alias becomes
// the stable id; a child's update goes to its top parent with "childSessionId". Keeps the child table.
json::Value route_session_update(AgentState& state, json::Value params);

// How many child sessions are kept before those not running are pruned.
inline constexpr std::size_t kChildSessionsKept = 512;

}  // namespace palvenor::agent
