#pragma once
// The host's housekeeping task: once a period it retires warm lanes idle too long, parks agent
// sessions nobody used for a while, keeps at most a few idle sessions live, and shuts down adapter
// processes that no running prompt uses and that were idle too long.
//
// Locks: the adapter table's lock is held only to choose and detach; every session close and every
// process stop is sent after it is released, so a hung adapter holds up no prompt.
#include <chrono>
#include <cstddef>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/setup/state.h"

namespace palvenor::agent {

struct IdleSweepLimits {
    Clock::duration period = std::chrono::seconds(60);
    Clock::duration lane_idle = std::chrono::seconds(1200);
    Clock::duration session_idle = std::chrono::seconds(600);
    std::size_t idle_live_cap = 4;
    Clock::duration adapter_idle = std::chrono::seconds(1200);
};

// The task body: the first sweep one period after the start, then one per period (late ones made up
// at once); never returns by itself.
Task<void> sweep_idle_sessions(HostStateHandle host, AgentStateHandle agent, IdleSweepLimits limits = {});

// One sweep: lanes, idle sessions, the cap of idle live sessions, idle adapters, in this order.
Task<void> sweep_once(HostState& host, AgentState& agent, IdleSweepLimits const& limits);

}  // namespace palvenor::agent
