#include "helper/agent-host/src/relay/inbound.h"

#include <algorithm>


#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "helper/agent-host/src/relay/open.h"
#include "helper/agent-host/src/relay/queue.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/steering.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/turn/messages.h"

namespace palvenor::agent {
namespace {

using json::Value;

// Whether the thread shows anything but open user messages besides this one.
Task<bool> thread_has_history(HeldChat const& chat, std::string const& cid) {
    auto locked = co_await lock_thread(chat.thread);
    for (auto const& m : locked->messages) {
        if (message_cid(m) == cid) continue;
        if (json::text_or_empty(m, "role") != "user") co_return true;
        if (json::is_set(claim_of(m))) co_return true;
    }
    co_return false;
}

// The message waits as a queued follow-up on the thread's copy.
Task<void> queue_follow_up(HeldChatHandle chat, std::string cid) {
    co_await pass_through_executor();
    {
        auto locked = co_await lock_thread(chat->thread);
        auto* m = message_by_cid(locked->messages, cid);
        if (!m || !is_open_user_message(*m)) co_return;
        auto const& when = json::member_or_null(*m, "when_busy");
        auto const& queued = json::member_or_null(*m, "queued");
        if (when == "follow_up" && queued.is_boolean() && queued.get<bool>()) co_return;
        (*m)["when_busy"] = "follow_up";
        (*m)["queued"] = true;
    }
    notify_thread_watchers(chat->thread);
}

// The running turn answers the message steered into it too: its messages name it, the one streaming
// now among them (the answer may have begun before the message).
Task<void> name_steered(HeldChatHandle chat, std::string cid) {
    auto locked = co_await lock_thread(chat->thread);
    auto id = string_map_get_hashed(*locked, cid);
    if (id.empty()) co_return;
    std::string current;
    {
        std::lock_guard lock(chat->turn->mutex);
        auto& ids = chat->turn->state.reply_to;
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
        current = chat->turn->state.current_cid;
    }
    if (auto* streaming = current.empty() ? nullptr : message_by_cid(locked->messages, current))
        name_answered(*chat->turn, *streaming);
}

// Ends of the claim path that start no claim let go of the cid.
void release_cid(HeldChat& chat, std::string const& cid) {
    std::lock_guard lock(chat.state_mutex);
    chat.state.claims.end_task(cid);
}

// Whether the thread is this computer's for the message. An open one it lets be while the thread is
// pinned to another computer that may still answer is watched, so that it is taken if that one goes,
// and no longer waits here: the watch offers it again then.
Task<bool> ours_else_watched(HeldChatHandle chat, ChatMessage const& message, bool first_kickoff) {
    if (first_kickoff) co_return co_await inbound_thread_is_ours(chat, true);
    auto const holding = co_await relay_thread_holding(chat);
    if (holding == ThreadHolding::PinnedElsewhere && is_open_user_message(message)) {
        // The claims the thread holds are watched with it: their standing counts from now.
        co_await note_thread_claims(chat);
        auto const cid = message_cid(message);
        if (co_await watch_message_of(chat, cid)) {
            std::lock_guard lock(chat->state_mutex);
            chat->state.claims.withdraw_offer(cid);
        }
    }
    co_return holding == ThreadHolding::Serves;
}

Task<void> refresh_if_stale(Relay& relay) {
    auto const cache = relay.agents_cache();
    auto const fresh = relay.options.flow.agents_fresh;
    if (cache && Clock::now() - cache->fetched_at <= fresh) co_return;
    co_await refresh_agents_cache(relay);
}

// The preferred device of the message: the backend's computer, else the holder of the message's
// folder, else the desktop of the backend's agent.
Task<std::string> preferred_device(HeldChatHandle chat, ChatMessage const& message, std::vector<Value> const& live) {
    auto const backend = (co_await thread_backend_and_seen(chat)).first;
    auto const& relay = *chat->relay;
    std::string desktop;
    auto const& agent_id = json::member_or_null(backend, "agent");
    if (agent_id.is_string())
        if (auto const agent = cached_agent(relay, agent_id.get_ref<std::string const&>()))
            desktop = std::string(json::text_or_empty(*agent, "agent_desktop_device"));
    std::string holder;
    if (message.is_object() && message.contains("folders")) {
        std::vector<Value> devices;
        Value own = Value::object();
        own["device"] = relay.device;
        own["helper"] = relay.jobs ? relay.jobs->own_helper_id() : std::string();
        devices.push_back(std::move(own));
        devices.insert(devices.end(), live.begin(), live.end());
        holder = device_with_folder(message["folders"], devices);
    }
    co_return computer_or(backend, holder.empty() ? desktop : holder);
}

// F: the race of the person's computers for an idle chat's message, then the claim.
Task<void> claim_when_idle(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                           std::string cid, bool first_kickoff) {
    co_await pass_through_executor();
    {
        std::lock_guard lock(chat->state_mutex);
        if (chat->state.claims.taken(cid)) co_return;
        if (!chat->state.claims.start_task(cid)) co_return;
    }
    auto& relay = *chat->relay;
    co_await refresh_if_stale(relay);
    std::vector<Value> live;
    if (relay.jobs) live = co_await relay.jobs->live_desktops();
    if (!co_await ours_else_watched(chat, message, first_kickoff)) {
        release_cid(*chat, cid);
        co_return;
    }
    auto const preferred = co_await preferred_device(chat, message, live);
    auto const place = device_position(relay.device, live, preferred);
    if (place > 0) {
        co_await sleep_for(relay.options.flow.place_wait * static_cast<int>(place));
        std::optional<ChatMessage> copy;
        {
            auto locked = co_await lock_thread(chat->thread);
            if (auto const* m = message_by_cid(locked->messages, cid)) copy = *m;
        }
        bool still = copy.has_value();
        if (still) still = co_await ours_else_watched(chat, *copy, first_kickoff);
        if (!still || agent_is_busy(*chat) || !is_open_user_message(*copy)) {
            // Another computer's claim came meanwhile: watched, so that it is taken if that one goes.
            if (still && json::is_set(claim_of(*copy))) co_await watch_message_of(chat, cid);
            release_cid(*chat, cid);
            co_return;
        }
    }

    auto const kp = kickoff_push_of(message).value_or(std::string());
    bool handed_back = false;
    {
        std::lock_guard lock(chat->state_mutex);
        handed_back = chat->state.claims.handed_back(cid);
    }
    bool admitted = true;
    if (!kp.empty() && !handed_back) admitted = co_await admit_kickoff(*chat, cid);
    if (!admitted) {
        co_await hand_back_kickoff(chat, cid, kp, std::string("computer_cap"));
        release_cid(*chat, cid);
        co_return;
    }
    start_chat_task(*chat, "claim", claim_task(chat, std::move(message), std::move(batch), std::move(cid)));
}

}  // namespace

Task<bool> admit_kickoff(HeldChat const& chat, std::string cid) {
    auto& hub = *chat.relay->hub;
    auto guard = co_await hub.relay_lock.lock();
    CapacityReport report;
    if (hub.snapshot) report = co_await hub.snapshot();
    std::lock_guard lock(hub.in_flight_mutex);
    auto const in_flight = static_cast<double>(hub.in_flight.size());
    if (report.capacity > 0 && report.other_running + std::max(report.running, in_flight) >= report.capacity)
        co_return false;
    hub.in_flight.insert(std::move(cid));
    co_return true;
}

Task<void> handle_inbound_message(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
    co_await pass_through_executor();
    // Once the host's stop began the message is left to the next run or another computer: nothing
    // claims it, steers it into the ending turn or queues it here.
    if (chat->relay->stopping.load()) co_return;
    auto const cid = message_cid(message);
    bool const history = co_await thread_has_history(*chat, cid);
    bool const first_kickoff = !kickoff_push_of(message).value_or(std::string()).empty() && !history;
    if (!co_await ours_else_watched(chat, message, first_kickoff)) {
        // A claim this computer left in them on an earlier try does not hold them here.
        std::vector<std::string> cids;
        bool written = false;
        {
            std::lock_guard lock(chat->state_mutex);
            for (auto const& m : batch ? *batch : std::vector<ChatMessage>{message}) {
                cids.push_back(message_cid(m));
                written = written || chat->state.claims.written(cids.back());
            }
        }
        if (written) co_await let_messages_go(chat, std::move(cids));
        co_return;
    }
    bool const busy = agent_is_busy(*chat);
    if (!is_open_user_message(message)) co_return;
    if (busy && inbound_mode(message) == "steer") {
        if (co_await steer_into_turn(chat->turn, message)) {
            std::vector<ChatMessage> one{message};
            co_await claim_queued_messages(std::move(one), chat, Placement::Yes);
            co_await name_steered(chat, cid);
            co_return;
        }
    }
    if (agent_is_busy(*chat)) {
        co_await queue_follow_up(chat, cid);
        co_return;
    }
    co_await claim_when_idle(chat, std::move(message), std::move(batch), cid, first_kickoff);
}

}  // namespace palvenor::agent
