#pragma once
// The agent status snapshot, answered at once (the last one, marked "busy", while the table is
// locked), and the stop of every adapter.
#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// One session-table entry as the status lists it: id, cwd, modes, models, brand, model, effort, busy,
// lane (held).
json::Value session_status_item(std::string const& id, AdapterSession const& session);
// One resident adapter: brand, model, effort, its sessions and running ones (by exact spec, parked
// ones too) and its "agentInfo".
json::Value runtime_status_item(AgentSpec const& key, ResidentAdapter const& adapter,
                                std::map<std::string, AdapterSession> const& sessions);

// Never waits and never fails. Drops resident adapters whose connection has ended.
json::Value agent_status(AgentState& state);

// Empties the adapter and session tables, ends starts in flight and stops every adapter in turn.
Task<void> stop_all_adapters(AgentState& state);
// Ends the starts in flight and takes every adapter and session out of the table (the caller holds
// the table's lock); the adapters' processes are the caller's to stop.
std::vector<AdapterHandle> take_all_adapters(AgentState& state);

}  // namespace palvenor::agent
