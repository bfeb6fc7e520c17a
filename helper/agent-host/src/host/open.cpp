#include "helper/agent-host/src/host/open.h"

#include <algorithm>

#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/relay/threads.h"

namespace palvenor::agent {
namespace {

// A new held chat with a fresh thread, session and turn. The chat thread store's own start takes its
// place once it builds held chats (it adds the chat sync and the relay's thread operations).
HeldChatHandle start_held_chat(Host& host, ChatKey key) {
    auto chat = std::make_shared<HeldChat>();
    chat->key = std::move(key);
    chat->self = chat;
    chat->relay = host.relay;
    chat->thread = std::make_shared<ChatThread>();
    chat->session = std::make_shared<AgentSession>();
    chat->session->agent = host.session_agent;
    if (auto const card = chat->card_binding()) {
        chat->session->state.card_id = card->card_id;
        chat->session->state.board_id = card->board_id;
    }
    NewTurn parts;
    parts.chat = chat->thread;
    parts.session = chat->session;
    parts.workspace = host.jobs;
    parts.executor = host.executor;
    if (host.relay) {
        parts.locale = host.relay->locale;
        parts.machine = host.relay->machine;
    }
    chat->turn = new_turn(std::move(parts));
    return chat;
}

// Removes the session record id from the opening set when the opening ends in any way.
struct OpeningMark {
    Host& host;
    std::string id;
    ~OpeningMark() {
        std::lock_guard lock(host.opening_mutex);
        host.opening.erase(id);
    }
};

}  // namespace

bool same_chat(ChatKey const& a, ChatKey const& b) {
    if (auto const* ca = std::get_if<CardChat>(&a)) {
        auto const* cb = std::get_if<CardChat>(&b);
        return cb && ca->card_id == cb->card_id;
    }
    auto const* pb = std::get_if<PlainChat>(&b);
    return pb && std::get<PlainChat>(a).session_record_id == pb->session_record_id;
}

Task<HeldChatHandle> open_held_chat(Host& host, ChatKey key) {
    HeldChatHandle chat;
    {
        auto guard = co_await host.held_lock.lock();
        auto it = std::find_if(host.held.begin(), host.held.end(), [&](auto const& c) { return same_chat(c->key, key); });
        if (it != host.held.end()) {
            chat = *it;
        } else {
            chat = start_held_chat(host, key);
            host.held.push_back(chat);
        }
    }
    co_await open_relayed_thread(chat);
    co_return chat;
}

Task<HeldChatHandle> open_card_chat(Host& host, std::string card_id, std::string board_id) {
    ChatKey key = CardChat{std::move(card_id), std::move(board_id)};
    co_return co_await open_held_chat(host, std::move(key));
}

Task<void> ensure_relayed_chat(HostHandlePtr host, json::Value record) {
    std::string const id(json::text_or_empty(record, "id"));
    if (id.empty()) co_return;
    {
        std::lock_guard lock(host->opening_mutex);
        if (!host->opening.insert(id).second) co_return;  // another opening of this session runs
    }
    OpeningMark mark{*host, id};
    auto backend = json::member_or_null(record, "backend");
    bool const ours = co_await relay_thread_if_ours(*host->relay, std::move(backend));
    if (!ours) co_return;
    HeldChatHandle chat;
    std::string const card(json::text_or_empty(record, "card"));
    if (!card.empty()) {
        if (!host->relay->jobs) co_return;
        auto card_record = co_await host->relay->jobs->card_record(card);
        if (!card_record) co_return;
        std::string const board(json::text_or_empty(*card_record, "board"));
        if (board.empty()) co_return;
        chat = co_await open_card_chat(*host, card, board);
    } else {
        chat = co_await open_session_chat(*host, id);
    }
    if (!chat) co_return;
    auto const session_id = co_await thread_field_text(chat->thread);
    if (session_id != id) co_await refresh_relayed_thread(chat);
}

Task<bool> drop_held_chat(Host& host, HeldChat const* chat) {
    auto guard = co_await host.held_lock.lock();
    auto it = std::find_if(host.held.begin(), host.held.end(), [&](auto const& c) { return c.get() == chat; });
    if (it == host.held.end()) co_return false;
    host.held.erase(it);
    co_return true;
}

}  // namespace palvenor::agent
