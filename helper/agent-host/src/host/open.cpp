/*
 * Turns a card id, a session record id or a relayed session record into a held chat that the relay
 * has opened. Each of these ways ends in `open_held_chat`, which searches the host's list with
 * `same_chat`, appends a new chat when nothing matches, and leaves the opening of the thread to
 * the relay once the list is unlocked. `ensure_relayed_chat` puts a second guard in front, the
 * host's `opening` set of record ids. `drop_held_chat` takes the same list lock, so a removal
 * cannot fall into the middle of a search.
 */
#include "helper/agent-host/src/host/open.h"

#include <algorithm>

#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/relay/new_chat.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/setup/task/run.h"

namespace palvenor::agent {
namespace {

// A new held chat: its thread (with the thread's sync), session and turn, made from the host's parts.
HeldChatHandle start_held_chat(Host& host, ChatKey const& key) {
    // Runs with the held list locked and waits for nothing itself, so the time the lock is held
    // stays short.
    ChatParts parts;
    parts.records = chat_records(host.records);
    parts.session_agent = host.session_agent;
    parts.host_jobs = host.jobs;
    parts.create_budget = host.create_budget;
    parts.executor = host.executor;
    parts.events = host.events;
    // A chat's agent session is (re)opened by task setup over the host's state.
    if (host.host_state) parts.session_opener = std::make_shared<TaskRunOpener>(host.host_state);
    return start_thread(host.relay, key, parts);
}

// Removes the session record id from the opening set when the opening ends in any way.
struct OpeningMark {
    // A plain reference is enough: the mark is a local of a coroutine whose own `host` parameter
    // is destroyed after it.
    Host& host;
    std::string id;
    ~OpeningMark() {
        std::lock_guard lock(host.opening_mutex);
        host.opening.erase(id);
    }
};

}  // namespace

// The cards c1 on board b1 and c1 on board b2 match; a card chat and a plain chat never do.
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
        // The lock spans the search and the append together; released between them, two openings
        // could both miss and both append.
        auto guard = co_await host.held.lock.lock();
        auto& chats = host.held.chats;
        auto it = std::find_if(chats.begin(), chats.end(), [&](auto const& c) { return same_chat(c->key, key); });
        if (it != chats.end()) {
            chat = *it;
        } else {
            chat = start_held_chat(host, key);
            chats.push_back(chat);
        }
    }
    // The list is unlocked by now, so a slow relay holds up no opening of another chat. Two
    // openings of one key may both get here with the same chat.
    co_await open_relayed_thread(chat);
    co_return chat;
}

Task<HeldChatHandle> open_card_chat(Host& host, std::string card_id, std::string board_id) {
    ChatKey key = CardChat{std::move(card_id), std::move(board_id)};
    co_return co_await open_held_chat(host, std::move(key));
}

Task<HeldChatHandle> open_session_chat(Host& host, std::string session_record_id) {
    ChatKey key = PlainChat{std::move(session_record_id)};
    co_return co_await open_held_chat(host, std::move(key));
}

Task<void> ensure_relayed_chat(HostHandlePtr host, json::Value record) {
    std::string const id(json::text_or_empty(record, "id"));
    if (id.empty()) co_return;
    {
        std::lock_guard lock(host->opening_mutex);
        // The mutex is released before the first wait below; only the id in the set guards the
        // rest of the opening.
        if (!host->opening.insert(id).second) co_return;  // another opening of this session runs
    }
    // Made only after the insert succeeded. Set up earlier, the early return of a duplicate would
    // erase the id of the opening that still runs.
    OpeningMark mark{*host, id};
    auto backend = json::member_or_null(record, "backend");
    bool const ours = co_await relay_thread_if_ours(*host->relay, std::move(backend));
    if (!ours) co_return;
    HeldChatHandle chat;
    std::string const card(json::text_or_empty(record, "card"));
    if (!card.empty()) {
        // The board comes from the card's own record. Without jobs, card record or board the
        // opening ends with no chat, and the mark frees the id for a later try.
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
    // A card's chat is found by card, so its thread may still name another session than this
    // record; only then is a refresh needed.
    auto const session_id = co_await thread_field_text(chat->thread);
    if (session_id != id) co_await refresh_relayed_thread(chat);
}

Task<bool> drop_held_chat(Host& host, HeldChat const* chat) {
    auto guard = co_await host.held.lock.lock();
    auto& chats = host.held.chats;
    // Compares addresses and never reads through `chat`, so a newer chat with the same key stays
    // in the list.
    auto it = std::find_if(chats.begin(), chats.end(), [&](auto const& c) { return c.get() == chat; });
    if (it == chats.end()) co_return false;
    chats.erase(it);
    co_return true;
}

}  // namespace palvenor::agent
