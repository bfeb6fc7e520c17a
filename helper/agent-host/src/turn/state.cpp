/*
 * Carries a run's results and change notices from the shared turn record to the card and to the
 * chat's watchers. Results pass through a queue whose writer task starts with the first result and
 * ends once `send_final_result` has dropped the sender and the queue is empty. A progress record
 * that the card refused comes back through `take_due_turn_notice`, which can queue it once more.
 * Session snapshots and the thread text are fetched before the turn lock is taken, and watchers
 * are woken after it is released.
 */
#include "helper/agent-host/src/turn/state.h"


#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/turn/tool_status.h"
#include "helper/agent-host/src/turn/records.h"

namespace palvenor::agent {

void Turn::set_change_hook(std::function<void()> hook) {
    std::lock_guard lock(m_hook_mutex);
    m_change_hook = std::move(hook);
}

// The hook runs with its mutex held, so it must not set or fire this turn's hook itself; in
// return, a replaced hook is no longer running once `set_change_hook` has returned.
void Turn::fire_change_hook() {
    std::lock_guard lock(m_hook_mutex);
    if (m_change_hook) m_change_hook();
}

TurnHandle new_turn(NewTurn parts) {
    auto turn = std::make_shared<Turn>();
    turn->locale = std::move(parts.locale);
    turn->machine = std::move(parts.machine);
    turn->self_ref = turn;
    turn->chat = std::move(parts.chat);
    turn->session = std::move(parts.session);
    turn->workspace = std::move(parts.workspace);
    turn->executor = std::move(parts.executor);
    turn->permission_limits = parts.permission_limits;
    turn->driver_limits = parts.driver_limits;
    return turn;
}

void spawn_turn_task(Turn const& turn, Task<void> task) {
    start_detached(turn.executor, "turn task", std::move(task));
}

std::string turn_current_cid(Turn& turn) {
    std::lock_guard lock(turn.mutex);
    return turn.state.current_cid;
}

void notify_turn_change(Turn& turn, bool urgent) {
    auto const now = Clock::now();
    {
        std::lock_guard lock(turn.mutex);
        auto& last = turn.state.last_change_notice;
        // A plain notice exactly 800 ms after the last one is still dropped and one at 801 ms
        // passes; an urgent one passes at any time and restarts the gap.
        if (!urgent && last && now - *last <= kChangeNoticeGap) return;
        last = now;
    }
    if (!turn.chat) return;
    if (urgent) turn.chat->set_urgent();
    notify_thread_watchers(turn.chat);
}

std::string resolved_model(TurnState const& state, std::string_view model_setting) {
    auto const& usage = state.usage;
    if (!usage.model.empty()) return usage.model;
    if (!state.model_alias_value.empty() && state.model_alias_key == model_setting) return state.model_alias_value;
    // A setting such as "large[x]" is cut to "large", and one without a bracket stays whole. An
    // empty stem is skipped because it would be found in every name.
    auto const stem = model_setting.substr(0, model_setting.find('['));
    if (!stem.empty())
        for (auto const& [name, tokens] : usage.models)
            if (name.find(stem) != std::string::npos) return name;
    std::string const* best = nullptr;
    std::uint64_t most = 0;
    for (auto const& [name, tokens] : usage.models) {
        if (name.empty()) continue;
        // With `>=` a later name wins a tie, so of two names with 500 tokens each the second is
        // taken; a name with 0 tokens still beats having none.
        if (best == nullptr || tokens >= most) {
            best = &name;
            most = tokens;
        }
    }
    return best ? *best : std::string(model_setting);
}

void send_turn_result(Turn& turn, std::string const& card_id, json::Value result) {
    auto& state = turn.state;
    state.last_result_model = std::string(json::text_or_empty(result, "model"));
    // The writer keeps the card id it was started with; the `card_id` of a later call has no
    // effect until the sender has been reset.
    if (!state.results_sender) {
        auto [tx, rx] = Channel<json::Value>::make();
        state.results_sender = std::move(tx);
        spawn_turn_task(turn, turn_record_writer(std::move(rx), card_id, turn.workspace, turn.self_ref));
    }
    (void)state.results_sender->send(std::move(result));
}

void Turn::set_event_sender(std::optional<AgentEventSender> sender) {
    // Declared outside the locked block so that the replaced sender, whose end may close its
    // queue, is destroyed after the mutex is released.
    std::optional<AgentEventSender> old;
    {
        std::lock_guard lock(m_sender_mutex);
        old = std::exchange(m_event_sender, std::move(sender));
    }
}

std::optional<AgentEventSender> Turn::event_sender() const {
    std::lock_guard lock(m_sender_mutex);
    return m_event_sender;
}

void set_turn_event_sender(Turn& turn, std::optional<AgentEventSender> sender) {
    turn.set_event_sender(std::move(sender));
}
void fire_turn_change_hook(Turn& turn) { turn.fire_change_hook(); }

bool last_turn_ended_normally(Turn const& turn) {
    std::lock_guard lock(turn.mutex);
    return turn.state.ended_normally;
}

Task<void> send_final_result(TurnHandle turn, bool ended) {
    auto const snapshot = session_snapshot(*turn->session);
    if (snapshot.card_id.empty() || snapshot.agent_id.empty()) co_return;
    auto const text = co_await thread_field_text(turn->chat);
    std::lock_guard lock(turn->mutex);
    auto& state = turn->state;
    auto result = build_turn_result(state, snapshot.agent_id, snapshot.kickoff_push, text, snapshot.model, ended);
    send_turn_result(*turn, snapshot.card_id, std::move(result));
    // Results already queued are still written; the next result after this starts a new writer.
    if (ended) state.results_sender.reset();
}

void take_due_turn_notice(Turn& turn, Clock::time_point now) {
    auto const snapshot = session_snapshot(*turn.session);
    std::lock_guard lock(turn.mutex);
    auto& state = turn.state;
    if (!state.deferred_result || state.deferred_due > now) return;
    auto result = std::move(*state.deferred_result);
    state.deferred_result.reset();
    // Set even if the record is dropped below, so that the writer does not defer a refused record
    // again.
    state.deferred_delivered = true;
    if (!snapshot.card_id.empty() && !state.current_cid.empty() && !state.usage.tokens_reported)
        send_turn_result(turn, snapshot.card_id, std::move(result));
}

std::string permission_choice_name(std::string_view picked, std::array<std::string, 3> const& choices) {
    static constexpr std::array<char const*, 3> kNames{"allow_once", "allow_always", "reject"};
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == picked) return kNames[i];
    return "reject";
}

std::string permission_choice_name(std::string_view picked, std::vector<std::string> const& labels) {
    static constexpr std::array<char const*, 3> kNames{"allow_once", "allow_always", "reject"};
    // The first equal label decides, and a match at position 3 or later must not index the three
    // names.
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == picked) return i < kNames.size() ? kNames[i] : "reject";
    return "reject";
}

}  // namespace palvenor::agent
