#pragma once
// The host's agent-notification drain: the one task that empties the agent-event queue of all the
// host's adapters. It routes each update, permission request and question to its session's stable id,
// keeps the sessions' current modes, and hands the event to the session's own queue, where the events
// of one session are handled one after the other in arrival order by `run_agent_request`; the queues of
// different sessions do not wait for one another, so one stalled chat holds no other. An adapter's end
// removes it from the adapter table and expires the open asks of its sessions on their queues. A
// turn's drain marker goes on its own chat's queue and is set once every event queued before it there
// is handled; a marker no turn claims waits for every queue.
#include <cstddef>
#include <functional>
#include <memory>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/host/start.h"

namespace palvenor::agent {

// Rewrites an event's params to the session that owns them (aliases of reopened sessions, child
// sessions of subagents); the host passes the agent layer's routing.
using SessionRouter = std::function<json::Value(json::Value const&)>;

struct DrainParts {
    AgentEvents::Receiver events;
    AgentStateHandle agent_state;  // its adapter table; may be null where no adapters run (tests)
    HeldChatList* chats = nullptr;
    std::shared_ptr<SessionAgent> agent;  // answers requests that no live chat holds
    SessionRouter route;                  // none: the params stay as they are
    // What owns `chats` (the host), kept alive while the drain runs.
    std::shared_ptr<void const> owner;
};

// The drain's own counts, for tests and measurements.
struct DrainStats {
    std::atomic<std::uint64_t> handled{0};  // events handed to their handler
    std::atomic<std::size_t> queues{0};     // session queues that hold or run events now
};

// The task body: runs until the queue is closed and every session queue has finished. Aborted, it
// stops the session queues too: a running handler stops at its next wait, queued events are dropped
// and the drain markers among them are set.
Task<void> forward_session_updates(DrainParts parts, std::shared_ptr<DrainStats> stats = nullptr);

// The drain's parts for a host: the receiving end of its agent-event queue, the agent state with the
// agent layer's routing of aliases and child sessions, the host's held chats and its session agent.
DrainParts host_drain_parts(std::shared_ptr<Host> host, AgentStateHandle agent_state, AgentEvents::Receiver events);

}  // namespace palvenor::agent
