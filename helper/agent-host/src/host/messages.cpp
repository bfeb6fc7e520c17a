/*
 * Turns a workspace record event into a change of the chat thread, then into whatever that change
 * calls for. handle_message_record merges the record under the thread lock through
 * apply_message_record, which filters by session and device before it creates, updates or deletes.
 * During an update the keep-local check can hold on to the local message and collect a person's
 * answers in the caller's vector. Those are delivered after the lock is released, because
 * answering a question locks the thread again. A created message with role "user" ends in the
 * chat's claims and the hand-over.
 */
#include "helper/agent-host/src/host/messages.h"

#include <cstdint>
#include <optional>

#include "helper/agent-host/src/ask/answers.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/turn/asks.h"

namespace palvenor::agent {
namespace {

// Where a new message of `seq` goes: after the last stored message whose seq is not greater, and never
// before a message that is not stored yet.
std::size_t place_for(ThreadState const& state, std::uint64_t seq) {
    // The walk runs backwards and stops at the first message that may stay in front. With stored
    // seqs 3, 5, 8 a new 5 passes 8 and lands at index 2, behind the equal one. A message missing
    // from `synced` counts as -1, which is never above `wanted`, so the walk stops there too.
    auto const wanted = static_cast<std::int64_t>(seq);
    std::size_t place = state.messages.size();
    for (std::size_t i = state.messages.size(); i-- > 0;) {
        auto const it = state.synced.find(message_cid(state.messages[i]));
        std::int64_t const stored = it == state.synced.end() ? -1 : static_cast<std::int64_t>(it->second.seq);
        if (stored <= wanted) break;
        place = i;
    }
    return place;
}

MessageChange create_message(ThreadState& state, std::string const& id, json::Value const& record,
                             std::string_view device) {
    // A record id that already has a cid was merged before, so a repeated "create" adds no second
    // message.
    if (!string_map_get(state, id).empty()) return {};
    auto message = message_from_record(record);
    std::string const cid = "r_" + id;
    message["cid"] = cid;
    auto const seq = record_seq(record);
    state.synced[cid] = SyncedMessage{id, history_json(message), seq, json::text_or_empty(record, "device") != device};
    // The thread's counter only rises: a record with seq 7 lifts 5 to 7, while a late one with seq
    // 3 leaves it.
    if (seq > state.next_seq) state.next_seq = seq;
    auto const at = place_for(state, seq);
    state.messages.insert(state.messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(message));
    return {MessageChange::Kind::Created, cid};
}

MessageChange update_message(ThreadState& state, std::string const& id, json::Value const& record,
                             KeepLocal const& keep_local, bool own_write) {
    auto const cid = string_map_get(state, id);
    if (cid.empty()) return {};
    auto message = message_from_record(record);
    message["cid"] = cid;
    auto* local = message_by_cid(state, cid);
    // The check must run before the own-write return below, since it is also what collects the
    // answer. A kept message leaves its `synced` text untouched as well.
    if (local != nullptr && keep_local && keep_local(message, *local)) return {MessageChange::Kind::Kept, cid};
    // Our own write coming back: only a person's answer on it counted, and there was none to take.
    if (own_write) return {};
    // The stored text follows the record even when the local message is gone. The seq is left
    // alone, and the message is replaced where it stands, so an update does not reorder the
    // thread.
    if (auto it = state.synced.find(cid); it != state.synced.end()) it->second.text = history_json(message);
    if (local != nullptr) *local = std::move(message);
    return {MessageChange::Kind::Updated, cid};
}

MessageChange delete_message(ThreadState& state, std::string const& id) {
    auto const cid = string_map_get(state, id);
    if (cid.empty()) return {};
    state.synced.erase(cid);
    std::erase_if(state.messages, [&](ChatMessage const& m) { return message_cid(m) == cid; });
    return {MessageChange::Kind::Deleted, cid};
}

}  // namespace

bool carries_remote_answer(json::Value const& record) {
    auto const& extra = json::member_or_null(record, "extra");
    auto const& choice = json::member_or_null(extra, "remote_choice");
    if (choice.is_string() && !choice.get_ref<std::string const&>().empty()) return true;
    return json::is_set(json::member_or_null(extra, "remote_answer"));
}

MessageChange apply_message_record(ThreadState& state, std::string_view device, std::string_view action,
                                   json::Value const& record, KeepLocal const& keep_local) {
    auto const session = json::text_or_empty(record, "session");
    if (session.empty() || session != state.session_id) return {};
    auto const writer = json::text_or_empty(record, "device");
    // A record without a device is nobody's own write and is merged like one from elsewhere. An
    // own "create" is dropped here, because the thread already holds that message.
    bool const own_write = !writer.empty() && writer == device;
    if (own_write && action != "delete" && !(action == "update" && carries_remote_answer(record))) return {};
    std::string const id(json::text_or_empty(record, "id"));
    if (action == "create") return create_message(state, id, record, device);
    if (action == "update") return update_message(state, id, record, keep_local, own_write);
    if (action == "delete") return delete_message(state, id);
    return {};
}

KeepLocal keep_local_check(json::Value const& record, std::string device, std::vector<RemoteAnswer>& answers) {
    auto const writer = json::text_or_empty(record, "device");
    bool const trusted = writer.empty() || writer == device;
    // `answers` is held by reference, so the caller's vector must outlive the returned check; the
    // writer test was made above, so the record and the device are not needed again.
    return [trusted, &answers](ChatMessage const& incoming, ChatMessage const& local) {
        if (trusted) return read_change_request(incoming, local, answers);
        // Another computer's record: the agent's open asks stay, whatever answer it carries.
        std::vector<RemoteAnswer> ignored;
        return read_change_request(incoming, local, ignored);
    };
}

Task<void> answer_ask_from_workspace(TurnHandle turn, AskAnswer answer) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    // The work has two locked steps with the call to the agent between them. What that call needs
    // is copied out here, because `message` points into the thread's state and must not be used
    // once the lock is gone.
    std::string request_id;
    json::Value reply;
    {
        auto locked = co_await lock_thread(turn->chat);
        auto* message = message_by_cid(*locked, answer.cid);
        if (message == nullptr) co_return;
        request_id = std::string(json::text_or_empty(json::member_or_null(*message, "state"), "request_id"));
        auto const& kind = json::member_or_null(*message, "kind");
        // A question can be answered while it has a request id and no `decided`; if another path
        // has settled it, the answer is dropped without telling the agent.
        bool const open = json::is_set(json::member_or_null(*message, "acp")) && kind.is_string() &&
                          kind.get_ref<std::string const&>() == "ask" && !request_id.empty() &&
                          !json::is_set(json::member_or_null(*message, "decided"));
        if (!open) co_return;
        if (answer.answers) {
            reply = json::Value{{"action", "accept"},
                                {"content", answers_to_content(json::member_or_null(*message, "ask"), *answer.answers)}};
        } else {
            reply = json::Value{{"action", "decline"}};
        }
        (*message)["sending"] = true;
        update_steering_block(*turn, locked->messages);
    }
    // The thread is not locked during this wait, so a slow agent does not hold up its other users.
    auto const sent = co_await session_answer_question(*turn->session, request_id, std::move(reply));
    {
        auto locked = co_await lock_thread(turn->chat);
        // The message is looked up again by cid, as it may have been deleted during the wait. In
        // that case no outcome is written, but the steering block, the watchers and the hook still
        // get their update.
        if (auto* message = message_by_cid(*locked, answer.cid)) {
            if (!sent) {
                (*message)["decided"] = "expired";
            } else {
                (*message)["decided"] = answer.answers ? "answered" : "declined";
                (*message)["answers"] = answer.answers ? *answer.answers : json::Value();
            }
            // Clearing `state` also removes the request id, so a later answer to the same question
            // fails the open test above.
            message->erase("sending");
            (*message)["state"] = nullptr;
        }
        update_steering_block(*turn, locked->messages);
    }
    notify_thread_watchers(turn->chat);
    fire_turn_change_hook(*turn);
}

Task<MessageChange> handle_message_record(HeldChatHandle chat, std::string action, json::Value record,
                                          InboundHandover hand_over) {
    std::vector<RemoteAnswer> answers;
    MessageChange change;
    bool unknown = false;
    {
        auto locked = co_await lock_thread(chat->thread);
        auto const keep = keep_local_check(record, chat->thread->device, answers);
        change = apply_message_record(*locked, chat->thread->device, action, record, keep);
        // Read under the same lock as the merge, so the two agree on whether the record id had a
        // cid.
        unknown = string_map_get(*locked, json::text_or_empty(record, "id")).empty();
    }
    // A person can answer a record of this computer's before the write that created it has come back
    // with its id: the sync pass that made it holds the sync lock until it has named the record. The
    // answer is read again once that pass is over, or it would be lost and the agent left waiting.
    if (unknown && action == "update" && carries_remote_answer(record) &&
        json::text_or_empty(record, "device") == chat->thread->device) {
        { auto pass_over = co_await chat->thread->sync_lock.lock(); }
        // The sync lock was taken just to wait and is already free again. The first attempt
        // returned before its check ran, as the id had no cid, so `answers` is still empty and the
        // second merge cannot deliver an answer twice.
        auto locked = co_await lock_thread(chat->thread);
        auto const keep = keep_local_check(record, chat->thread->device, answers);
        change = apply_message_record(*locked, chat->thread->device, action, record, keep);
    }
    for (auto& answer : answers) {
        // Without a turn there is nobody to take an answer, so the remaining ones are dropped.
        if (!chat->turn) break;
        if (auto* approval = std::get_if<ApprovalAnswer>(&answer)) {
            co_await apply_approval_choice(approval->cid, approval->word, chat->turn);
        } else if (auto* ask = std::get_if<AskAnswer>(&answer)) {
            co_await answer_ask_from_workspace(chat->turn, std::move(*ask));
        }
        notify_thread_watchers(chat->thread);
    }
    if (change.kind != MessageChange::Kind::Created) co_return change;
    // The lock has been released since the merge, so the message is fetched afresh and may be
    // missing; the hand-over gets a copy that needs no lock.
    std::optional<ChatMessage> copy;
    {
        auto locked = co_await lock_thread(chat->thread);
        if (auto const* message = message_by_cid(*locked, change.cid)) copy = *message;
    }
    if (!copy || json::text_or_empty(*copy, "role") != "user") co_return change;
    {
        // This mutex blocks its thread, so its scope ends before the hand-over and holds no
        // co_await.
        std::lock_guard lock(chat->state_mutex);
        chat->state.claims.offer(change.cid);
    }
    if (hand_over) hand_over(*chat, std::move(*copy));
    co_return change;
}

}  // namespace palvenor::agent
