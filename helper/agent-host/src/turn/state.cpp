#include "helper/agent-host/src/turn/state.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "helper/agent-host/src/turn/tool_status.h"

namespace palvenor::agent {

void Turn::set_change_hook(std::function<void()> hook) {
    std::lock_guard lock(m_hook_mutex);
    m_change_hook = std::move(hook);
}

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
    return turn;
}

void spawn_turn_task(Turn const& turn, Task<void> task) {
    asio::co_spawn(turn.executor, std::move(task), asio::detached);
}

// ---- Turn record steps used by the session updates ----

std::string turn_current_cid(Turn& turn) {
    std::lock_guard lock(turn.mutex);
    return turn.state.current_cid;
}

void notify_turn_change(Turn& turn, bool urgent) {
    auto const now = Clock::now();
    {
        std::lock_guard lock(turn.mutex);
        auto& last = turn.state.last_change_notice;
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
    auto const stem = model_setting.substr(0, model_setting.find('['));
    if (!stem.empty())
        for (auto const& [name, tokens] : usage.models)
            if (name.find(stem) != std::string::npos) return name;
    std::string const* best = nullptr;
    std::uint64_t most = 0;
    for (auto const& [name, tokens] : usage.models) {
        if (name.empty()) continue;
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
    if (!state.results_sender) {
        auto [tx, rx] = Channel<json::Value>::make();
        state.results_sender = std::move(tx);
        spawn_turn_task(turn, turn_record_writer(std::move(rx), card_id, turn.workspace, turn.self_ref));
    }
    (void)state.results_sender->send(std::move(result));
}

}  // namespace palvenor::agent
