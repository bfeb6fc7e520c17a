/*
 * Holds the accessors of an agent session's shared state, each of which locks, copies or changes,
 * and unlocks. An empty `session_id` means that no agent session is bound. Setters also clear the
 * fields that depend on what they change, such as the wanted mode when the brand is replaced, and
 * some return what their caller needs for its next step from that same locked step. Texts for the
 * next prompt wait in two slots until they are taken once. `session_forget_binding` resets the
 * bound side for the next agent session. The chat handle and the turn count have locks of their
 * own.
 */
#include "helper/agent-host/src/session/record.h"

#include <cmath>
#include <limits>

#include "platform/text.h"

namespace palvenor::agent {

SessionSnapshot session_snapshot(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    // The whole state is copied under one lock, so its fields fit together. Separate accessor
    // calls in a row may see changes made in between.
    return session.state;
}

std::string session_acp_id(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    return session.state.session_id;
}

bool session_bound_to(AgentSession const& session, std::string_view id) {
    std::lock_guard lock(session.mutex);
    // An empty `id` equals that of an unbound session and gives true there.
    return session.state.session_id == id;
}

AgentSpec session_agent_spec(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    return AgentSpec{session.state.brand, session.state.model, session.state.effort};
}

std::string session_brand(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    // The bound brand comes first because the chosen one may have changed since the agent session
    // was opened.
    if (!session.state.bound_brand.empty()) return session.state.bound_brand;
    if (!session.state.brand.empty()) return session.state.brand;
    return "claude";
}

std::string session_effective_level(AgentSession const& session) {
    std::lock_guard lock(session.mutex);
    return session.state.kickoff_level.empty() ? session.state.permission_level : session.state.kickoff_level;
}

bool session_set_agent_identity(AgentSession& session, std::string agent_id, std::string agent_name,
                                std::optional<std::string> brand) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    // Compared before the next line moves `agent_id` away.
    bool const changed = agent_id != s.agent_id;
    s.agent_id = std::move(agent_id);
    if (!agent_name.empty()) s.agent_name = std::move(agent_name);
    if (changed) {
        // Model and effort were chosen for the previous agent, so they go even when the brand
        // stays the same. The wanted mode goes only with a real change of brand.
        s.model.clear();
        s.effort.clear();
        if (brand && !brand->empty() && *brand != s.brand) {
            s.brand = std::move(*brand);
            s.desired_mode.clear();
        }
    }
    return changed;
}

void session_set_agent_choice(AgentSession& session, std::optional<std::string> model,
                              std::optional<std::string> effort, BrandGiven given, std::optional<std::string> brand) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    if (given == BrandGiven::Yes) {
        // A brand given without a value empties the stored one.
        s.brand = brand ? std::move(*brand) : std::string();
        s.model.clear();
        s.effort.clear();
        s.desired_mode.clear();
    }
    // This runs after the reset, so values passed along with a brand survive it: brand "b" with
    // model "m" and no effort leaves "b", "m" and an empty effort.
    if (model) s.model = std::move(*model);
    if (effort) s.effort = std::move(*effort);
}

void session_set_model_effort(AgentSession& session, std::optional<std::string> model,
                              std::optional<std::string> effort) {
    std::lock_guard lock(session.mutex);
    if (model) session.state.model = std::move(*model);
    if (effort) session.state.effort = std::move(*effort);
}

BoundMode session_set_desired_mode(AgentSession& session, std::string mode_id) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    s.desired_mode = std::move(mode_id);
    s.kickoff_level.clear();
    // Read in the same locked step as the store, so the caller decides on the state its change
    // met.
    return BoundMode{.bound = !s.session_id.empty(), .current_mode = s.current_mode};
}

StoredLevel session_store_level(AgentSession& session, std::string level) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    s.permission_level = std::move(level);
    // The newest choice wins: a stored level drops an earlier wanted mode and the kickoff's
    // override, so `session_effective_level` gives this level from now on.
    s.desired_mode.clear();
    s.kickoff_level.clear();
    json::Value modes = json::Value::array();
    for (auto const& m : s.modes) modes.push_back(m);
    return StoredLevel{.brand = s.brand, .modes = std::move(modes), .bound = !s.session_id.empty(),
                       .current_mode = s.current_mode};
}

void session_set_current_mode(AgentSession& session, std::string mode_id) {
    // An empty id keeps the mode last known.
    if (mode_id.empty()) return;
    std::lock_guard lock(session.mutex);
    session.state.current_mode = std::move(mode_id);
}

namespace {

// Toward zero, saturating at both ends; NaN gives 0.
std::int64_t saturating_i64(double x) {
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(x)) return 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The largest integer, 2^63 - 1, has no exact double, so the bound is 2^63 itself and is
    // already cut off.
    if (x >= 9223372036854775808.0) return kMax;  // 2^63: the first double past the largest integer
    // Strictly less, because -2^63 is both an exact double and a valid integer.
    if (x < -9223372036854775808.0) return kMin;
    // In range here: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(std::trunc(x));
}

}  // namespace

void session_set_kickoff_policy(AgentSession& session, std::optional<double> max_rounds,
                                std::optional<double> timeout_min, std::string kickoff_push) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    // An absent limit keeps the stored one, unlike the push text, which is replaced even by an
    // empty one.
    if (max_rounds) s.max_rounds = saturating_i64(*max_rounds);
    if (timeout_min) s.timeout_min = *timeout_min;
    s.kickoff_push = std::move(kickoff_push);
}

void session_set_kickoff_level(AgentSession& session, std::string level) {
    std::lock_guard lock(session.mutex);
    session.state.kickoff_level = std::move(level);
}

// Ends all that a kickoff set: no round limit, no time limit, no push text, and the session's own
// permission level in force again.
void session_clear_kickoff(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    s.max_rounds.reset();
    s.timeout_min = 0.0;
    s.kickoff_push.clear();
    s.kickoff_level.clear();
}

void session_set_place(AgentSession& session, std::string lane_key, IsTask is_task, json::Value const& record) {
    auto const* worktree = json::member(record, "worktree");
    // Only a boolean false counts. A missing member, null or the text "false" leaves `no_worktree`
    // false, and so does any chat. The record is read before the lock is taken.
    bool const without = is_task == IsTask::Yes && worktree && worktree->is_boolean() && !worktree->get<bool>();
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    s.place_kind = is_task == IsTask::Yes ? "task" : "chat";
    s.no_worktree = without;
    s.lane_key = std::move(lane_key);
}

void session_clear_lane_key(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    session.state.lane_key.clear();
}

void session_set_board_repo(AgentSession& session, std::string board_id, std::string repo_remote) {
    std::lock_guard lock(session.mutex);
    session.state.board_id = std::move(board_id);
    session.state.repo_remote = std::move(repo_remote);
}

void session_set_repo_remote(AgentSession& session, std::string repo_remote) {
    std::lock_guard lock(session.mutex);
    session.state.repo_remote = std::move(repo_remote);
}

void session_set_relay_context(AgentSession& session, json::Value const& context) {
    if (!context.is_object()) return;
    // Copied and cut down before locking, so the lock covers just the move.
    json::Value copy = context;
    copy.erase("screen");
    std::lock_guard lock(session.mutex);
    session.state.relay_context = std::move(copy);
}

void session_note_screen(AgentSession& session, std::string_view screen) {
    auto const trimmed = text::trim_white_space(screen);
    if (trimmed.empty()) return;
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    // Compared with the last screen noted, not with the waiting one. After "A" was noted and
    // taken, noting "A" again queues nothing, while "B" does.
    if (trimmed == s.screen_seen) return;
    s.screen_seen = std::string(trimmed);
    // A newer screen replaces one still waiting, whereas `session_offer_screen` gives way to it.
    s.pending_screen = s.screen_seen;
}

namespace {

// `slot` is a pointer to a member of the state, so the preamble and the screen share this code.
// The check and the store happen under one lock, so the first of two offers stays.
void offer(AgentSession& session, std::string SessionState::*slot, std::string text) {
    std::lock_guard lock(session.mutex);
    if (!text.empty() && (session.state.*slot).empty()) session.state.*slot = std::move(text);
}

std::string take(AgentSession& session, std::string SessionState::*slot) {
    std::lock_guard lock(session.mutex);
    // Read and emptied in one step, so two takers can't both get the same text.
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

void session_mark_busy(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    session.state.busy = true;
}

void session_clear_busy(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    session.state.busy = false;
}

// The id is swapped out under the lock and returned, so only one caller receives it and can close
// that agent session. A session that was already unbound gives an empty text.
std::string session_forget_binding(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    auto old = std::exchange(s.session_id, std::string());
    s.cwd.clear();
    s.cwd_kind.clear();
    s.models = json::Value();
    s.modes.clear();
    s.busy = false;
    // The cost is cumulative within one agent session, so the old figure can't serve as a base for
    // the next.
    s.last_cost.reset();
    s.pending_preamble.clear();
    s.pending_screen.clear();
    // With the seen screen forgotten, the same screen counts as new and is queued for the next
    // agent session.
    s.screen_seen.clear();
    return old;
}

void session_set_chat_handle(AgentSession& session, ThreadHandle chat) {
    // Declared outside the locked block so that it outlives the lock: if it is the last reference,
    // the clean-up runs without `chat_mutex` held.
    ThreadHandle old;
    {
        std::lock_guard lock(session.chat_mutex);
        old = std::exchange(session.chat, std::move(chat));
    }
    // the old handle is let go after the lock
}

ThreadHandle session_chat_handle(AgentSession const& session) {
    std::lock_guard lock(session.chat_mutex);
    return session.chat;
}

std::uint64_t session_turn_counter(AgentSession const& session) {
    // The count has its own lock, so reading it never waits for a change to the state.
    std::lock_guard lock(session.history_mutex);
    return session.history_turns;
}

void session_set_turn_counter(AgentSession& session, std::uint64_t turns) {
    std::lock_guard lock(session.history_mutex);
    session.history_turns = turns;
}

}  // namespace palvenor::agent
