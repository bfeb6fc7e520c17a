/*
 * Builds one patch of a chat's thread record from its session, backend and turn, and sends it when
 * it holds more than the liveness stamp or the last write is old enough. Requests enter through
 * publish_relay_state, which lets one caller at a time run relay_heartbeat for a chat. A failed
 * write goes to write_failed, which sets the time before which later heartbeats return early; a
 * successful one clears it. The memory between heartbeats is chat->state, read and changed under
 * state_mutex in short blocks that hold no co_await.
 */
#include "helper/agent-host/src/relay/heartbeat.h"

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/relay/records.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/session/ops.h"

namespace palvenor::agent {
namespace {

// The chat leaves the host's list and its session closes, unless a claim or a turn still runs on it.
Task<void> release_lost_chat(HeldChatHandle const& chat) {
    if (agent_is_busy(*chat)) co_return;
    if (auto const& release = chat->relay->options.release_chat) release(chat);
    auto const snapshot = session_snapshot(*chat->session);
    if (chat->session->agent && !snapshot.session_id.empty()) co_await session_close_agent_session(*chat->session);
}

Task<void> write_failed(HeldChatHandle const& chat, std::string const& id, PbError const& error) {
    auto const& relay = *chat->relay;
    bool lost = false;
    // A 404 from the patch alone does not count as a lost thread: the record is read again, and
    // only a second 404 does. Any other result of that read leaves this an ordinary failure.
    if (error.status == 404) {
        auto fetched = co_await relay.jobs->thread_record(id);
        lost = !fetched && fetched.error().status == 404;
    }
    std::optional<std::string> line;
    std::uint32_t delay = 0;
    {
        std::lock_guard lock(chat->state_mutex);
        auto& s = chat->state;
        // Stops at the maximum, since wrapping to 0 would start the back-off over.
        if (s.failures != UINT32_MAX) ++s.failures;
        delay = relay_retry_delay(lost, s.failures);
        s.next_try_at = Clock::now() + relay.options.heartbeat.retry_unit * delay;
        if (!lost) {
            line = fmt::format("agent host: relay heartbeat failed for thread {}, next try in {}s: {}", id, delay,
                               pb_error_text(error));
        } else if (s.lost_thread_id != id) {
            // Remembered so that further failures for the same thread log nothing; the next
            // successful write clears it.
            s.lost_thread_id = id;
            line = fmt::format("agent host: the workspace no longer has thread {}, its heartbeat slows to one every {}s ({})",
                               id, delay, pb_error_text(error));
        }
    }
    if (line) host_log(*line);
    if (lost) co_await release_lost_chat(chat);
}

}  // namespace

// Equal sizes and every key of `a` found in `b` are enough, as keys are unique. {"x":1,"y":2}
// equals {"y":2,"x":1}, while [1,2] and [2,1] differ because arrays compare by position.
bool same_json(json::Value const& a, json::Value const& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

Task<void> publish_relay_state(HeldChatHandle chat) {
    co_await pass_through_executor();
    // Set before the lock is tried, so that a caller who finds it held leaves its request where
    // the holder will see it.
    chat->publish_pending.store(true);
    for (;;) {
        auto guard = chat->publish_lock.try_lock();
        // Cleared before the heartbeat runs, not after: a request arriving during the run sets it
        // again and gets a run of its own.
        if (!guard) co_return;  // the holder runs once more: the flag is set
        while (chat->publish_pending.exchange(false)) co_await relay_heartbeat(chat);
        guard->release();
        // A request made after the loop's last look but before the release found the lock held and
        // left. This second look picks it up.
        if (!chat->publish_pending.load()) co_return;
    }
}

Task<void> relay_heartbeat(HeldChatHandle chat) {
    co_await pass_through_executor();
    auto const started = Clock::now();
    auto const& relay = *chat->relay;
    auto const& limits = relay.options.heartbeat;

    auto const id = co_await thread_field_text(chat->thread);
    if (id.empty()) co_return;
    if (!co_await relay_serves_thread(chat)) co_return;
    {
        auto locked = co_await lock_thread(chat->thread);
        auto const& backend = locked->session_record ? json::member_or_null(*locked->session_record, "backend")
                                                     : json::member_or_null(json::Value(), "backend");
        if (!thread_claimed_here(backend, locked->messages, relay.device)) co_return;
    }
    {
        std::lock_guard lock(chat->state_mutex);
        // During back-off the heartbeat ends here, before any one-time flag or carried state is
        // taken from the chat.
        if (chat->state.next_try_at && Clock::now() < *chat->state.next_try_at) co_return;
    }

    json::Value patch = json::Value::object();
    // Always present, so a patch of size 1 further down means nothing but the stamp.
    patch["relay_seen"] = iso_timestamp_ms(relay.wall_now());

    auto const stored = (co_await thread_backend_and_seen(chat)).first;
    auto merged = merge_backend(stored, session_backend(*chat));
    if (!same_json(merged, stored)) {
        patch["backend"] = std::move(merged);
        patch["origin_machine"] = relay.machine;
    }
    {
        std::lock_guard lock(chat->state_mutex);
        auto& s = chat->state;
        if (std::exchange(s.clear_relay_config, false)) patch["relay_config"] = nullptr;
        if (std::exchange(s.clear_relay_control, false)) patch["relay_control"] = nullptr;
    }

    auto state = session_modes_json(*chat);
    std::optional<json::Value> turn;
    if (relay.options.turn_record) turn = co_await relay.options.turn_record(chat);
    std::string last_text;
    std::optional<json::Value> carried;
    {
        std::lock_guard lock(chat->state_mutex);
        last_text = chat->state.last_state_text;
        carried = std::exchange(chat->state.carried_state, std::nullopt);
    }
    std::optional<std::string> state_text;
    auto const& modes = state["modes"];
    if ((modes.is_array() && !modes.empty()) || turn) {
        state["turn"] = turn ? *turn : json::Value();
        auto text = json::write_compact(state);
        // Compared with the text of the last state successfully written; an unchanged state stays
        // out of the patch.
        if (text != last_text) {
            patch["relay_state"] = std::move(state);
            state_text = std::move(text);
        }
    } else if (carried) {
        (*carried)["turn"] = nullptr;
        state_text = json::write_compact(*carried);
        patch["relay_state"] = std::move(*carried);
    }

    {
        std::lock_guard lock(chat->state_mutex);
        auto const& last = chat->state.last_write_at;
        // With the default quiet of 20 s, a stamp alone is dropped 5 s after a write and sent 25 s
        // after it. A patch with any other field goes out at once.
        if (last && Clock::now() - *last < limits.quiet && patch.size() == 1) co_return;
    }

    // A stopping computer's stamp would keep the thread pinned to it after it went.
    if (relay.stopping.load()) co_return;
    auto written = co_await relay.jobs->patch_thread(id, std::move(patch));
    if (!written) {
        co_await write_failed(chat, id, written.error());
        co_return;
    }
    {
        std::lock_guard lock(chat->state_mutex);
        auto& s = chat->state;
        s.last_write_at = Clock::now();
        s.lost_thread_id.clear();
        s.failures = 0;
        s.next_try_at.reset();
        // Stored only after success, so a state whose write failed still differs next time and is
        // sent again.
        if (state_text) s.last_state_text = std::move(*state_text);
    }
    if (turn && relay.options.take_due_turn_notice && chat->turn) relay.options.take_due_turn_notice(*chat->turn, started);
}

Task<void> relay_heartbeat_pass(std::vector<HeldChatHandle> chats) {
    co_await pass_through_executor();
    // Each chat is awaited before the next, so a slow write delays those behind it; a chat already
    // being published elsewhere is only flagged and passed over.
    for (auto& chat : chats) co_await publish_relay_state(chat);
}

}  // namespace palvenor::agent
