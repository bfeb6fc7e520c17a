/*
 * Opens, reloads and judges a held chat's thread, and hands its user messages on to be claimed. A
 * pushed message goes through the catch-up: the thread is opened, orphaned approvals are expired,
 * the message is looked up by its cid, and if it is missing the thread is reloaded and searched
 * again. The thread in memory is read and changed under its own lock, while `loaded_lock` guards
 * the flag that says it was loaded. Changes made here to messages are followed by a call to the
 * thread's watchers once the lock is released.
 */
#include "helper/agent-host/src/relay/threads.h"

#include "helper/agent-host/src/relay/closing.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "helper/agent-host/src/relay/lapse.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/settings.h"
#include "helper/agent-host/src/turn/messages.h"

namespace palvenor::agent {
namespace {

// The caller holds the thread's lock; the values are returned as copies, so they can be used after
// it is released.
std::pair<json::Value, json::Value> backend_and_seen(ThreadState const& state) {
    if (!state.session_record) return {json::Value(), json::Value()};
    return {json::member_or_null(*state.session_record, "backend"), json::member_or_null(*state.session_record, "relay_seen")};
}

// Without a load hook this counts as a failed load.
Task<bool> load_once(HeldChat& chat) {
    auto const& load = chat.relay->options.load_thread;
    if (!load) co_return false;
    auto loaded = co_await load(chat.thread, chat.relay->user_id);
    co_return loaded.has_value();
}

}  // namespace

Task<std::pair<json::Value, json::Value>> thread_backend_and_seen(HeldChatHandle chat) {
    auto locked = co_await lock_thread(chat->thread);
    co_return backend_and_seen(*locked);
}

Task<ThreadHolding> relay_thread_holding(HeldChatHandle chat) {
    auto& relay = *chat->relay;
    // Held through the whole judgement, so that backend, stamp and messages belong to the same
    // state of the thread.
    auto locked = co_await lock_thread(chat->thread);
    auto const [backend, seen] = backend_and_seen(*locked);
    if (!backend_is_ours(backend, local_agent_ids(relay))) co_return ThreadHolding::NotOurs;
    bool const pinned = pin_holds_now(relay, locked->session_id, backend, seen, relay.wall_now(), relay.steady_now());
    // Tested before the pin alone decides, since a pinned thread can still be held here through
    // its messages.
    if (thread_held_here(backend, pinned, locked->messages, relay.device)) co_return ThreadHolding::Serves;
    // A backend with a non-empty "computer" is NotOurs even while a pin holds; PinnedElsewhere
    // needs both the pin and an empty "computer".
    co_return pinned && json::text_or_empty(backend, "computer").empty() ? ThreadHolding::PinnedElsewhere
                                                                          : ThreadHolding::NotOurs;
}

Task<bool> relay_serves_thread(HeldChatHandle chat) {
    co_return co_await relay_thread_holding(std::move(chat)) == ThreadHolding::Serves;
}

Task<bool> relay_thread_if_ours(Relay& relay, json::Value backend) {
    if (backend_is_ours(backend, local_agent_ids(relay))) co_return true;
    auto const cache = relay.agents_cache();
    bool const stale = !cache || Clock::now() - cache->fetched_at > kAgentsCacheFresh;
    auto const& agent = json::member_or_null(backend, "agent");
    // A fresh cache is taken at its word, so repeated questions about someone else's thread do not
    // fetch the agents each time. A backend that names no agent is not worth a fetch either.
    if (!stale || !agent.is_string() || agent.get_ref<std::string const&>().empty()) co_return false;
    co_await refresh_agents_cache(relay);
    co_return backend_is_ours(backend, local_agent_ids(relay));
}

Task<bool> open_relayed_thread(HeldChatHandle chat) {
    {
        // Held across the load and its pauses: a second caller waits here, then finds the flag set
        // instead of loading again.
        auto guard = co_await chat->loaded_lock.lock();
        if (chat->thread_loaded) co_return true;
        if (auto const card = chat->card_binding(); card && chat->relay->jobs)
            session_set_repo_remote(*chat->session, co_await chat->relay->jobs->board_repo_remote(card->board_id));
        auto const pauses = chat->relay->options.load_pause;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (co_await load_once(*chat)) {
                chat->thread_loaded = true;
                // What this computer's run before this one left open is closed as the thread comes.
                co_await close_own_dead_records(chat);
                break;
            }
            // The pause grows with each failed try: once, twice, then three times `load_pause`.
            co_await sleep_for(pauses * (attempt + 1));
        }
    }
    {
        auto guard = co_await chat->loaded_lock.lock();
        if (!chat->thread_loaded) co_return false;
    }
    // Runs after `loaded_lock` is released, and only for a call that did not find the thread
    // already loaded.
    co_await reapply_relay_settings(chat);
    co_return true;
}

Task<void> refresh_relayed_thread(HeldChatHandle chat) {
    co_await pass_through_executor();
    if (!co_await load_once(*chat)) co_return;
    {
        // The load itself runs outside this lock, which covers just the flag. This also marks a
        // thread as loaded when opening it had failed earlier.
        auto guard = co_await chat->loaded_lock.lock();
        chat->thread_loaded = true;
    }
    co_await reapply_relay_settings(std::move(chat));
}

Task<void> append_thread_notice(std::string text, HeldChatHandle chat, InPlaceOfAnswer in_place) {
    co_await pass_through_executor();
    json::Value notice{{"role", "notice"}, {"content", std::move(text)}};
    if (in_place == InPlaceOfAnswer::Yes && chat->turn) name_answered(*chat->turn, notice);
    {
        auto locked = co_await lock_thread(chat->thread);
        locked->messages.push_back(std::move(notice));
    }
    notify_thread_watchers(chat->thread);  // stored without waiting for the next change of the thread
}

Task<void> expire_relayed_asks(HeldChatHandle chat) {
    co_await pass_through_executor();
    auto const [backend, seen] = co_await thread_backend_and_seen(chat);
    // Approvals of a thread whose backend names another device, or none, are left alone.
    if (json::member_or_null(backend, "device") != chat->relay->device) co_return;
    {
        auto locked = co_await lock_thread(chat->thread);
        auto const cids = orphaned_approval_cids(locked->messages);
        // Returns before the watchers are called, so a thread without orphaned approvals causes no
        // store.
        if (cids.empty()) co_return;
        for (auto const& cid : cids) {
            auto* message = message_by_cid(locked->messages, cid);
            if (!message) continue;
            (*message)["decided"] = "expired";
            message->erase("relay");
        }
    }
    notify_thread_watchers(chat->thread);
}

Task<bool> take_pushed_message(HeldChatHandle chat, std::string record_id, int tries) {
    // Record "abc1" is looked for as "r_abc1".
    auto const cid = "r_" + record_id;
    for (int attempt = 0; attempt < tries; ++attempt) {
        std::optional<ChatMessage> found;
        {
            auto locked = co_await lock_thread(chat->thread);
            // Copied, because the pointer leads into the thread's messages and holds only under
            // the lock.
            if (auto const* message = message_by_cid(locked->messages, cid)) found = *message;
        }
        if (found) {
            // A message of another role counts as found, which ends the search, but it is not
            // handed on.
            if (json::member_or_null(*found, "role") == "user") {
                {
                    std::lock_guard lock(chat->state_mutex);
                    chat->state.claims.offer(cid);
                }
                spawn_with_chat(*chat, std::move(*found), std::nullopt);
            }
            co_return true;
        }
        // No pause follows the last try: 12 tries wait 11 times, and a single try does not wait at
        // all.
        if (attempt + 1 < tries) co_await sleep_for(chat->relay->options.push_pause);
    }
    co_return false;
}

Task<bool> claim_relay_message(HeldChatHandle chat, std::string kickoff_push) {
    std::optional<ChatMessage> found;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& message : locked->messages) {
            // The first match in thread order is taken; later messages with the same kickoff push
            // are not looked at.
            if (json::member_or_null(message, "role") != "user" || kickoff_push_of(message) != kickoff_push) continue;
            found = message;
            break;
        }
    }
    if (!found) co_return false;
    // Already claimed by someone: the message is there, so the answer is true, but no second run
    // is started for it.
    if (json::is_set(claim_of(*found))) co_return true;
    {
        std::lock_guard lock(chat->state_mutex);
        chat->state.claims.offer(message_cid(*found));
    }
    spawn_with_chat(*chat, std::move(*found), std::nullopt);
    co_return true;
}

Task<void> relay_catch_up(HeldChatHandle chat, std::string record_id) {
    co_await pass_through_executor();
    bool const opened = co_await open_relayed_thread(chat);
    if (!opened) co_return;
    // Comes before the search, so stale approvals are settled before a found message is handed on.
    // It is repeated after the reload, which may bring in others.
    co_await expire_relayed_asks(chat);
    bool const found = co_await take_pushed_message(chat, record_id, 1);
    if (found) co_return;
    co_await refresh_relayed_thread(chat);
    co_await expire_relayed_asks(chat);
    bool const found_late = co_await take_pushed_message(chat, record_id, kPushTriesAfterReload);
    (void)found_late;  // a message that never shows up is given up silently
}

}  // namespace palvenor::agent
