/*
 * Each lookup takes a snapshot through held_chats and lets go of the list before it touches a
 * chat, so a slow chat does not block the list. The search by record id runs in parallel: it
 * starts one reader per thread, and they share a PromptSearch whose latch wakes the searcher at
 * the first match or the last miss. The readers hold that state by shared pointer, because slow
 * ones carry on after the search has returned.
 */
#include "helper/agent-host/src/host/lookups.h"

#include <algorithm>
#include <mutex>


#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/turn/asks.h"

namespace palvenor::agent {

Task<std::vector<HeldChatHandle>> held_chats(HeldChatList& list) {
    auto guard = co_await list.lock.lock();
    std::vector<HeldChatHandle> copy = list.chats;
    co_return copy;
}

Task<HeldChatHandle> find_agent_by_session(HeldChatList& list, std::string session_id) {
    auto const chats = co_await held_chats(list);
    if (session_id.empty()) co_return nullptr;
    for (auto const& chat : chats) {
        if (!chat || !chat->session) continue;
        if (session_bound_to(*chat->session, session_id)) co_return chat;
    }
    co_return nullptr;
}

Task<std::size_t> expire_pending_asks(HeldChatList& list, std::optional<std::vector<std::string>> session_ids) {
    auto const chats = co_await held_chats(list);
    std::size_t visited = 0;
    for (auto const& chat : chats) {
        if (!chat || !chat->session || !chat->turn) continue;
        auto const id = session_snapshot(*chat->session).session_id;
        // An empty list differs from no list: the empty one picks just the chats whose agent
        // session id is empty, while nullopt picks each chat that has a session and a turn.
        bool const chosen = !session_ids || id.empty() ||
                            std::find(session_ids->begin(), session_ids->end(), id) != session_ids->end();
        if (!chosen) continue;
        (void)co_await expire_turn_asks(chat->turn);
        ++visited;
    }
    co_return visited;
}

namespace {

struct PromptSearch {
    std::mutex mutex;
    std::vector<int> answers;  // per chat: 0 not yet, 1 another id, 2 the id
    std::size_t left = 0;
    Latch done;
};

Task<void> read_thread_id(ThreadHandle thread, std::string record_id, std::shared_ptr<PromptSearch> search,
                          std::size_t at) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto const id = co_await thread_field_text(thread);
    std::lock_guard lock(search->mutex);
    search->answers[at] = id == record_id ? 2 : 1;
    if (search->answers[at] == 2 || --search->left == 0) search->done.set();
}

}  // namespace

Task<HeldChatHandle> find_held_chat_promptly(HeldChatList& list, std::string record_id) {
    if (record_id.empty()) co_return nullptr;
    auto const chats = co_await held_chats(list);
    auto search = std::make_shared<PromptSearch>();
    // A chat without a thread counts as a miss from the start: [null, A, B] gives {1, 0, 0} with
    // `left` at 2.
    search->answers.assign(chats.size(), 1);
    auto const ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < chats.size(); ++i) {
        if (!chats[i] || !chats[i]->thread) continue;
        search->answers[i] = 0;
        ++search->left;
    }
    // With no reader to set the latch, the wait below would not end.
    if (search->left == 0) co_return nullptr;
    for (std::size_t i = 0; i < chats.size(); ++i)
        if (search->answers[i] == 0)
            start_detached(ex, "thread id lookup", read_thread_id(chats[i]->thread, record_id, search, i));
    co_await search->done.wait_until();
    std::lock_guard lock(search->mutex);
    // Chats still at 0 are passed over: {0, 1, 2} gives the third chat without waiting for the
    // first.
    for (std::size_t i = 0; i < chats.size(); ++i)
        if (search->answers[i] == 2) co_return chats[i];
    co_return nullptr;
}

}  // namespace palvenor::agent
