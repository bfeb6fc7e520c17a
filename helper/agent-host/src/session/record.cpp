#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {

SessionSnapshot session_snapshot(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    return session.state;
}

std::string session_brand(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    if (!session.state.bound_brand.empty()) return session.state.bound_brand;
    if (!session.state.brand.empty()) return session.state.brand;
    return "claude";
}

std::string session_effective_level(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    return session.state.kickoff_level.empty() ? session.state.permission_level : session.state.kickoff_level;
}

namespace {

void offer(AgentSession& session, std::string SessionState::*slot, std::string text) {
    std::lock_guard lock(session.mutex);
    if (!text.empty() && (session.state.*slot).empty()) session.state.*slot = std::move(text);
}

std::string take(AgentSession& session, std::string SessionState::*slot) {
    std::lock_guard lock(session.mutex);
    return std::exchange(session.state.*slot, std::string());
}

}  // namespace

void session_offer_preamble(AgentSession& session, std::string text) {
    offer(session, &SessionState::pending_preamble, std::move(text));
}
void session_offer_screen(AgentSession& session, std::string text) {
    offer(session, &SessionState::pending_screen, std::move(text));
}
std::string session_take_preamble(AgentSession& session) { return take(session, &SessionState::pending_preamble); }
std::string session_take_screen(AgentSession& session) { return take(session, &SessionState::pending_screen); }

void session_set_replay_mark(AgentSession& session, std::string mark) {
    std::lock_guard lock(session.mutex);
    session.state.replay_mark = std::move(mark);
}

std::string session_forget_binding(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    auto old = std::exchange(s.session_id, std::string());
    s.cwd.clear();
    s.busy = false;
    s.last_cost.reset();
    s.pending_preamble.clear();
    s.pending_screen.clear();
    return old;
}

}  // namespace palvenor::agent
