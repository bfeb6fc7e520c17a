#include "helper/agent-host/src/turn/state.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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

}  // namespace palvenor::agent
