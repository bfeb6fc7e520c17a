#include "helper/agent-host/src/relay/threads.h"

#include "helper/agent-host/src/relay_core/relay.h"
#include "helper/agent-host/src/relay_core/rules.h"
#include "helper/agent-host/src/turn/clock_text_orders.h"

namespace palvenor::agent {
namespace {

std::pair<json::Value, json::Value> backend_and_seen(ThreadState const& state) {
    if (!state.session_record) return {json::Value(), json::Value()};
    return {json::member_or_null(*state.session_record, "backend"), json::member_or_null(*state.session_record, "relay_seen")};
}

// Stands in for re-applying the thread's relay settings until that is built: it returns the chat's
// heartbeat bookkeeping to normal (no failures, no next try, no lost mark; the last write stays).
void reapply_stand_in(HeldChat& chat) {
    std::lock_guard lock(chat.state_mutex);
    chat.state.failures = 0;
    chat.state.next_try_at.reset();
    chat.state.lost_thread_id.clear();
}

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

Task<bool> relay_serves_thread(HeldChatHandle chat) {
    auto locked = co_await lock_thread(chat->thread);
    auto const [backend, seen] = backend_and_seen(*locked);
    auto const local = local_agent_ids(*chat->relay);
    if (!backend_is_ours(backend, local)) co_return false;
    co_return thread_held_here(backend, seen, locked->messages, chat->relay->device, now_ms());
}

Task<bool> relay_thread_if_ours(Relay& relay, json::Value backend) {
    if (backend_is_ours(backend, local_agent_ids(relay))) co_return true;
    auto const cache = relay.agents_cache();
    bool const stale = !cache || Clock::now() - cache->fetched_at > kAgentsCacheFresh;
    auto const& agent = json::member_or_null(backend, "agent");
    if (!stale || !agent.is_string() || agent.get_ref<std::string const&>().empty()) co_return false;
    co_await refresh_agents_cache(relay);
    co_return backend_is_ours(backend, local_agent_ids(relay));
}

Task<bool> open_relayed_thread(HeldChatHandle chat) {
    {
        auto guard = co_await chat->loaded_lock.lock();
        if (chat->thread_loaded) co_return true;
        auto const pauses = chat->relay->options.load_pause;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (co_await load_once(*chat)) {
                chat->thread_loaded = true;
                break;
            }
            co_await sleep_for(pauses * (attempt + 1));
        }
    }
    {
        auto guard = co_await chat->loaded_lock.lock();
        if (!chat->thread_loaded) co_return false;
    }
    reapply_stand_in(*chat);
    co_return true;
}

Task<void> refresh_relayed_thread(HeldChatHandle chat) {
    co_await pass_through_executor();
    if (!co_await load_once(*chat)) co_return;
    {
        auto guard = co_await chat->loaded_lock.lock();
        chat->thread_loaded = true;
    }
    reapply_stand_in(*chat);
}

Task<void> append_thread_notice(std::string text, HeldChatHandle chat) {
    co_await pass_through_executor();
    auto locked = co_await lock_thread(chat->thread);
    locked->messages.push_back(json::Value{{"role", "notice"}, {"content", std::move(text)}});
}

}  // namespace palvenor::agent
