#pragma once
// The host's handler of one agent event of a session (an update, a permission request, a question),
// after the drain routed it to the session's stable id: it finds the live chat that holds the session
// and hands an update to the turn, answers a request at once by policy (a safe tool, or the session's
// level for the brands whose levels the host applies), or puts it before a person as an approval or a
// question in the chat thread, leaving the agent's request open. A request that no live chat holds is
// answered "cancelled" ({"action": "cancel"} for a question), so the agent does not wait for nobody.
#include <memory>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/host/lookups.h"

namespace palvenor::agent {

// What the handler reaches of the host: its held chats and the session agent every session of the
// host holds (it answers requests that no live chat holds).
struct RequestHost {
    HeldChatList* chats = nullptr;
    std::shared_ptr<SessionAgent> agent;
};

// Handles one `SessionUpdate`, `Permission` or `Question` to its end (other kinds are ignored). True
// when a live chat took the event.
Task<bool> run_agent_request(AgentEvent event, RequestHost host);

}  // namespace palvenor::agent
