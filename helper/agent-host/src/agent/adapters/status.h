#pragma once
// The agent status snapshot, answered at once (the last one, marked "busy", while the table is
// locked), and the stop of every adapter.
#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// Never waits and never fails. Drops resident adapters whose connection has ended.
json::Value agent_status(AgentState& state);

// Empties the adapter and session tables, ends starts in flight and stops every adapter in turn.
Task<void> stop_all_adapters(AgentState& state);

}  // namespace palvenor::agent
