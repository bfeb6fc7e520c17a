#pragma once
// Reopening a session whose agent session is lost (or was never opened): the one operation that binds
// a session. A binding the agent still holds is kept; otherwise the old one is let go, the chat's
// history is replayed and task setup's opener opens a new agent session, which the record takes whole.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/chat/replay.h"
#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {

// What the opener reports of the agent session it opened.
struct OpenedSession {
    std::optional<double> last_cost;
    std::string session_id;
    std::string brand;
    std::string model;
    std::string effort;
    std::string cwd;
    std::string cwd_kind;
    std::vector<json::Value> modes;
    std::string fallback_mode;
    std::string preamble;
    std::string current_mode;
    std::string branch;
    json::Value models;
    std::string task_key;  // the preamble answer's task key; empty when none
    json::Value worktree;  // where the task works: {"path", "branch", "base", "main", "created"}; null for none
};

// Task setup's side of a session: it opens an agent session from a copy of the session's snapshot
// and the chat's replay. Every session holds one from its creation.
class SessionOpener {
public:
    virtual ~SessionOpener() = default;
    // The opened session, or an error text for people.
    virtual Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay replay) = 0;
    // After a kickoff's turn: counts the task on its warm lane or lets the lane go. True only when the
    // session's agent session was closed with the lane, so the session must forget its binding.
    virtual Task<bool> settle_task_lane(SessionSnapshot snapshot, bool turn_ended) {
        (void)snapshot;
        (void)turn_ended;
        co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends
        co_return false;
    }
};

// Makes the session bound to an agent session the agent holds. false: the current one is still held
// and nothing changed; true: a new one was opened and bound; else the opener's error (the session is
// then unbound). `allowed_brands` empty: every brand is allowed. Reopens of one session run one at a
// time: a second one waits and then finds the binding the first one made.
Task<std::expected<bool, Error>> reopen_session(SessionHandle session, std::vector<std::string> allowed_brands);

}  // namespace palvenor::agent
