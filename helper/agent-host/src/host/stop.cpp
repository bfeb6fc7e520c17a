#include <algorithm>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "helper/agent-host/src/stream/finish.h"
#include "helper/agent-host/src/turn/failure.h"

namespace palvenor::agent {
namespace {

// The turn ends as a person's stop ends it: cancelled, with no reply or notice of its own added.
void mark_stop_requested(Turn& turn) {
    std::lock_guard lock(turn.mutex);
    turn.state.stop_requested = true;
}

// Every reply still streaming ends with what it holds, marked stopped; one that holds nothing yet
// goes, so that the person's message counts as not answered.
Task<void> finish_streaming_replies(ThreadHandle thread) {
    auto locked = co_await lock_thread(thread);
    auto& messages = locked->messages;
    std::vector<std::string> empty;
    for (auto const& message : messages)
        if (is_streaming(message) && is_empty_streamed_message(messages, message_cid(message)))
            empty.push_back(message_cid(message));
    std::erase_if(messages, [&](ChatMessage const& m) { return std::ranges::find(empty, message_cid(m)) != empty.end(); });
    for (auto& message : messages)
        if (is_streaming(message)) finish_streaming_message(message, "cancelled", "");
}

// One last pass of the thread's sync, after any pass under way; the thread is written no more after
// it, whatever the ending turn still does to it.
Task<void> store_one_last_time(ThreadHandle thread) {
    auto guard = co_await thread->sync_lock.lock();
    // A turn that began as the stop began may have started its reply since the first pass.
    co_await finish_streaming_replies(thread);
    (void)co_await sync_chat_session(thread);
    auto locked = co_await lock_thread(thread);
    locked->ready = false;
}

// The relay's background work ends first (its claims, their later tries, its inbound handling and
// publications), within a part of the stop's time, so that nothing of it writes after the claims are
// taken back.
Task<void> finish_now(std::shared_ptr<Host> host, std::shared_ptr<Latch> done, Clock::duration limit) {
    if (host->relay) {
        host->relay->stopping.store(true);
        if (!co_await host->relay->tasks.end(Clock::now() + limit / 4))
            host_log(fmt::format("agent host: {} of the relay's tasks still ran as the stop went on",
                                 host->relay->tasks.running()));
    }
    auto const chats = co_await held_chats(host->held);
    for (auto const& chat : chats) {
        if (chat && chat->turn) mark_stop_requested(*chat->turn);
        if (chat && chat->thread) co_await finish_streaming_replies(chat->thread);
    }
    (void)co_await expire_pending_asks(host->held, std::nullopt);
    for (auto const& chat : chats)
        if (chat && chat->thread && chat->relay) co_await take_back_unanswered_claims(chat);
    for (auto const& chat : chats)
        if (chat && chat->thread) co_await store_one_last_time(chat->thread);
    done->set();
}

}  // namespace

Task<void> take_back_unanswered_claims(HeldChatHandle chat) {
    auto& relay = *chat->relay;
    if (!relay.jobs) co_return;
    std::vector<std::string> stored_ids;
    {
        std::lock_guard lock(chat->state_mutex);
        stored_ids = chat->state.claims.take_all_written();
    }
    {
        // The judgement of the thread's copy: this computer's claims on messages nothing answers.
        auto locked = co_await lock_thread(chat->thread);
        JudgementInputs in;
        in.device = relay.device;
        in.own_claims_wait = true;
        auto const verdict = judge_thread(copy_snapshot(*locked, relay.device), in);
        for (auto const& v : verdict.messages) {
            if (v.claimer != relay.device || v.verdict == Verdict::Answered || v.verdict == Verdict::Withdrawn) continue;
            auto* message = message_by_cid(locked->messages, v.cid);
            if (!message) continue;
            message->erase("relay_claim");
            auto const stored = locked->synced.find(v.cid);
            if (stored == locked->synced.end()) continue;
            stored->second.text = history_json(*message);
            if (!stored->second.record_id.empty()) stored_ids.push_back(stored->second.record_id);
        }
    }
    std::ranges::sort(stored_ids);
    auto const last = std::ranges::unique(stored_ids);
    stored_ids.erase(last.begin(), last.end());
    for (auto& id : stored_ids) (void)co_await take_stored_claim_back(relay, std::move(id));
}

Task<void> finish_held_chats(std::shared_ptr<Host> host, Clock::duration limit) {
    if (!host) co_return;
    auto done = std::make_shared<Latch>();
    auto const ex = host->executor;
    start_detached(ex, "the stop's last writes", finish_now(std::move(host), done, limit));
    (void)co_await done->wait_until(Clock::now() + limit);
}

void HostHandle::abort_tasks() {
    for (auto& task : tasks) task.abort();
    if (agent) mark_host_stopped(*agent);  // a fetch or a push still running starts no adapter
}

HostHandle::~HostHandle() {
    abort_tasks();
    if (host && host->relay) {
        // A host dropped without its stop: the relay's work ends with it all the same.
        host->relay->stopping.store(true);
        host->relay->tasks.end();
    }
    host.reset();
    agent.reset();
    tasks.clear();
    realtime.reset();
    live.reset();
}

Task<void> stop_host(HostHandle handle) {
    handle.abort_tasks();
    // The agent-notification drain is aborted first: no agent update reaches a thread after this.
    if (handle.host) co_await finish_held_chats(handle.host, handle.host->stop_writes);
    if (handle.agent) co_await stop_all_adapters(*handle.agent);
    // The handle goes as a dropped one goes.
}

}  // namespace palvenor::agent
