#include "helper/agent-host/src/host/lookups.h"

#include <algorithm>

#include "helper/agent-host/src/turn/asks.h"

namespace palvenor::agent {
namespace {

// Whether the session is bound to the agent session `id`: the snapshot's comparison, read under the
// session's lock without copying the record.
bool bound_to(AgentSession const& session, std::string const& id) {
    std::lock_guard lock(session.mutex);
    return session.state.session_id == id;
}

}  // namespace

Task<std::vector<HeldChatHandle>> held_chats(HeldChatList& list) {
    auto guard = co_await list.lock.lock();
    std::vector<HeldChatHandle> copy = list.chats;
    co_return copy;
}

Task<HeldChatHandle> find_held_chat(HeldChatList& list, std::string record_id) {
    if (record_id.empty()) co_return nullptr;
    auto const chats = co_await held_chats(list);
    for (auto const& chat : chats) {
        if (!chat || !chat->thread) continue;
        auto const id = co_await thread_field_text(chat->thread);
        if (id == record_id) co_return chat;
    }
    co_return nullptr;
}

Task<HeldChatHandle> find_agent_by_session(HeldChatList& list, std::string session_id) {
    auto const chats = co_await held_chats(list);
    if (session_id.empty()) co_return nullptr;
    for (auto const& chat : chats) {
        if (!chat || !chat->session) continue;
        if (bound_to(*chat->session, session_id)) co_return chat;
    }
    co_return nullptr;
}

Task<std::size_t> expire_pending_asks(HeldChatList& list, std::optional<std::vector<std::string>> session_ids) {
    auto const chats = co_await held_chats(list);
    std::size_t visited = 0;
    for (auto const& chat : chats) {
        if (!chat || !chat->session || !chat->turn) continue;
        auto const id = session_snapshot(*chat->session).session_id;
        bool const chosen = !session_ids || id.empty() ||
                            std::find(session_ids->begin(), session_ids->end(), id) != session_ids->end();
        if (!chosen) continue;
        (void)co_await expire_turn_asks(chat->turn);
        ++visited;
    }
    co_return visited;
}

}  // namespace palvenor::agent
