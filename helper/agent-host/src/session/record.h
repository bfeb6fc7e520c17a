#pragma once
// The agent session of one chat thread or task card: what the workspace asked for and what the agent
// side is bound to, behind the session's own lock, read through by-value snapshots. Every accessor
// takes the lock for its copy or change alone and never waits while it holds it; no code holds two
// of the session's three locks (state, chat handle, history count) at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "platform/json.h"

namespace palvenor::agent {

class SessionOpener;

struct SessionState {
    std::optional<double> last_cost;   // the last cumulative cost the bound agent session reported
    std::optional<std::int64_t> max_rounds;  // a kickoff's round limit
    std::string session_id;   // the stable id of the bound agent session; empty when unbound
    std::string agent_id;     // the workspace agent the thread names
    std::string agent_name;
    std::string board_id;
    std::string card_id;
    std::string repo_remote;
    std::string chosen_folder;  // the folder the thread's `folders` setting names for this computer
    std::string brand;          // chosen for the session
    std::string model;          // empty: the brand's default
    std::string effort;         // empty: the brand's default
    std::string bound_brand;    // the brand the bound agent session was opened with
    std::string permission_level = "ask";
    std::string desired_mode;   // asked for from the workspace
    std::vector<json::Value> modes;  // the agent's available modes (objects with an "id")
    std::string current_mode;   // the mode the agent last reported or accepted
    std::string cwd;
    std::string cwd_kind;       // as the opener names it, "scratch" when it names none
    std::string place_kind;     // "task" or "chat", once a relayed session was opened
    std::string replay_mark;    // the thread's text when the session last replayed its chat
    std::string lane_key;       // lane|model|effort of a kickoff whose record names a lane
    std::string session_key;    // the thread's "ai_chat_sessions" record, as the last reopen found it
    std::string branch;
    std::string kickoff_push;
    std::string kickoff_level;  // in force instead of `permission_level` while not empty
    std::string pending_preamble;  // goes out with the next prompt
    std::string screen_seen;
    std::string pending_screen;    // goes out with the next prompt
    json::Value models;            // null until an opener reports them
    json::Value relay_context;     // the thread's relay context without its "screen"
    double timeout_min = 0.0;      // a kickoff's time limit in minutes; 0: none
    bool busy = false;             // a turn runs on this session
    bool no_worktree = false;      // a task whose record says "worktree" is false
};

// A by-value copy of every field, taken in one locked step.
using SessionSnapshot = SessionState;

class AgentSession {
public:
    mutable std::mutex mutex;  // the session lock: held only for one copy or change
    SessionState state;
    std::shared_ptr<SessionAgent> agent;     // reaches the session's coding agent
    std::shared_ptr<SessionOpener> opener;   // opens another agent session for it

    mutable std::mutex chat_mutex;  // guards `chat` alone
    ThreadHandle chat;              // the session's chat thread; empty until it is set
    mutable std::mutex history_mutex;  // guards `history_turns` alone
    std::uint64_t history_turns = 0;   // the history turns the last successful reopen considered
    AsyncLock reopen_lock;  // one reopen of this session at a time; never held by the accessors
};

using SessionHandle = std::shared_ptr<AgentSession>;

enum class BrandGiven { No, Yes };
enum class IsTask { No, Yes };

// What `session_set_desired_mode` leaves for its caller to act on.
struct BoundMode {
    bool bound = false;  // a session id is set
    std::string current_mode;
    bool operator==(BoundMode const&) const = default;
};

// What `session_store_level` leaves for its caller to act on.
struct StoredLevel {
    std::string brand;  // as stored, without a default
    json::Value modes;  // the mode list as a JSON array
    bool bound = false;
    std::string current_mode;
};

SessionSnapshot session_snapshot(AgentSession const& session);
std::string session_acp_id(AgentSession const& session);
// Whether the session is bound to the agent session `id` (read under its lock, nothing copied).
bool session_bound_to(AgentSession const& session, std::string_view id);
// The stored brand, model and effort as they are (no default brand).
AgentSpec session_agent_spec(AgentSession const& session);
// The bound brand, else the chosen brand, else "claude".
std::string session_brand(AgentSession const& session);
// The kickoff's level while it is set, else the session's own level.
std::string session_effective_level(AgentSession const& session);

// Sets the agent id (and a non-empty name). A new agent id clears model and effort and takes a new
// non-empty brand, clearing the wanted mode. True when the agent id changed.
bool session_set_agent_identity(AgentSession& session, std::string agent_id, std::string agent_name,
                                std::optional<std::string> brand);
// With the brand given: the brand (absent: empty), model, effort and wanted mode are reset first.
// A given model or effort then replaces the stored one.
void session_set_agent_choice(AgentSession& session, std::optional<std::string> model,
                              std::optional<std::string> effort, BrandGiven given, std::optional<std::string> brand);
void session_set_model_effort(AgentSession& session, std::optional<std::string> model,
                              std::optional<std::string> effort);
// Stores the wanted mode and ends a kickoff's level override.
BoundMode session_set_desired_mode(AgentSession& session, std::string mode_id);
// Stores the session's own level, clearing the wanted mode and the kickoff's level.
StoredLevel session_store_level(AgentSession& session, std::string level);
// An empty id changes nothing.
void session_set_current_mode(AgentSession& session, std::string mode_id);
// Max rounds are cut toward zero and saturated (NaN: 0); the push text is always replaced.
void session_set_kickoff_policy(AgentSession& session, std::optional<double> max_rounds,
                                std::optional<double> timeout_min, std::string kickoff_push);
void session_set_kickoff_level(AgentSession& session, std::string level);
void session_clear_kickoff(AgentSession& session);
// "task" or "chat"; a task whose record has "worktree": false works without a worktree.
void session_set_place(AgentSession& session, std::string lane_key, IsTask is_task, json::Value const& record);
void session_clear_lane_key(AgentSession& session);
void session_set_board_repo(AgentSession& session, std::string board_id, std::string repo_remote);
void session_set_repo_remote(AgentSession& session, std::string repo_remote);
// Only an object is taken, without its "screen" member.
void session_set_relay_context(AgentSession& session, json::Value const& context);
// A trimmed screen text that is new waits to go out with the next prompt.
void session_note_screen(AgentSession& session, std::string_view screen);
// Stores the text when it is not empty and no text of its kind waits; otherwise drops it.
void session_offer_preamble(AgentSession& session, std::string text);
void session_offer_screen(AgentSession& session, std::string text);
// Takes the waiting text, leaving it empty.
std::string session_take_preamble(AgentSession& session);
std::string session_take_screen(AgentSession& session);
void session_set_replay_mark(AgentSession& session, std::string mark);
void session_mark_busy(AgentSession& session);
void session_clear_busy(AgentSession& session);
// Forgets the binding and everything tied to it; gives the old session id. What the workspace wants
// (modes wanted and current, brand, model, effort, levels, place, kickoff, replay mark, relay context)
// stays, to be applied to the next agent session.
std::string session_forget_binding(AgentSession& session);

// The chat handle, under its own lock.
void session_set_chat_handle(AgentSession& session, ThreadHandle chat);
ThreadHandle session_chat_handle(AgentSession const& session);
// The history count, under its own lock.
std::uint64_t session_turn_counter(AgentSession const& session);
void session_set_turn_counter(AgentSession& session, std::uint64_t turns);

}  // namespace palvenor::agent
