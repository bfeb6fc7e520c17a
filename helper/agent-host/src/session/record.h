#pragma once
// The agent session of one chat thread or task card: what the workspace asked for and what the agent
// side is bound to, behind the session's own lock, read through by-value snapshots.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/session_agent.h"

namespace palvenor::agent {

class SessionOpener;

struct SessionState {
    std::string session_id;   // the bound agent session; empty when unbound
    std::string agent_id;
    std::string agent_name;
    std::string board_id;
    std::string card_id;
    std::string brand;
    std::string bound_brand;
    std::string model;
    std::string permission_level = "ask";
    std::string cwd;
    std::string kickoff_push;
    std::string kickoff_level;
    std::string pending_preamble;
    std::string pending_screen;
    std::string replay_mark;
    std::optional<double> last_cost;
    double timeout_min = 0.0;
    bool busy = false;
    // Added for the relay: the effort chosen, the agent's available modes (mode objects with an "id")
    // and the mode id it last reported or accepted.
    std::string effort;
    std::vector<json::Value> modes;
    std::string current_mode;
};

// A by-value copy of every field, taken in one locked step.
using SessionSnapshot = SessionState;

class AgentSession {
public:
    mutable std::mutex mutex;  // held only for one copy or change, never across a wait
    SessionState state;
    std::shared_ptr<SessionAgent> agent;     // reaches the session's coding agent
    std::shared_ptr<SessionOpener> opener;   // opens another agent session for it
};

using SessionHandle = std::shared_ptr<AgentSession>;

SessionSnapshot session_snapshot(AgentSession const& session);
// The bound brand, else the chosen brand, else "claude".
std::string session_brand(AgentSession const& session);
// The kickoff's level while it is set, else the session's own level.
std::string session_effective_level(AgentSession const& session);
// Stores the text when it is not empty and no text of its kind waits; otherwise drops it.
void session_offer_preamble(AgentSession& session, std::string text);
void session_offer_screen(AgentSession& session, std::string text);
// Takes the waiting text, leaving it empty.
std::string session_take_preamble(AgentSession& session);
std::string session_take_screen(AgentSession& session);
void session_set_replay_mark(AgentSession& session, std::string mark);
// Forgets the binding and everything tied to it; gives the old session id.
std::string session_forget_binding(AgentSession& session);

}  // namespace palvenor::agent
