#include "helper/agent-host/src/relay/closing.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/stream/finish.h"

namespace palvenor::agent {
namespace {

using json::Value;

// A record as stored (its fields beside the message's own in `extra`), not a thread's copy of one.
bool stored_form(Value const& record) { return json::member_or_null(record, "session").is_string(); }

// What is left open of a record of a thread's copy: a reply still streaming, or an ask or approval
// whose agent request is gone; none for anything else, and for a record closed already.
std::optional<RecordToClose::Kind> left_open(ChatMessage const& message) {
    if (json::is_set(relay_field(message, kRelayClosedKey))) return std::nullopt;
    if (is_streaming(message)) return RecordToClose::Kind::Reply;
    auto const kind = json::text_or_empty(message, "kind");
    if (kind != "ask" && kind != "approval") return std::nullopt;
    if (json::is_set(json::member_or_null(message, "decided"))) return std::nullopt;
    if (json::is_set(json::member_or_null(json::member_or_null(message, "state"), "request_id"))) return std::nullopt;
    return kind == "ask" ? RecordToClose::Kind::Ask : RecordToClose::Kind::Approval;
}

// Whether the copy's message `cid` is stored as another writer's record.
bool written_by_others(ThreadState const& copy, std::string const& cid) {
    auto const synced = copy.synced.find(cid);
    return synced != copy.synced.end() && synced->second.others;
}

}  // namespace

void close_message(ChatMessage& message, RecordToClose::Kind kind, std::string_view device) {
    if (kind == RecordToClose::Kind::Reply) {
        // As a stop finishes a reply: what it holds stays, marked stopped.
        finish_streaming_message(message, "cancelled", "");
    } else {
        // As a turn's open asks expire.
        message["decided"] = "expired";
        message["state"] = nullptr;
    }
    message[kRelayClosedKey] = std::string(device);
}

Task<std::expected<void, PbError>> close_records(Relay& relay, ThreadHandle thread, std::vector<RecordToClose> records) {
    co_await pass_through_executor();
    std::vector<std::pair<std::string, Value>> updates;  // stored id, the update
    bool closed_in_copy = false;
    {
        std::optional<ChatThread::Locked> locked;
        if (thread) locked.emplace(co_await lock_thread(thread));
        for (auto const& r : records) {
            auto* held = !locked || r.cid.empty() ? nullptr : message_by_cid((*locked)->messages, r.cid);
            if (held && r.writer == relay.device && !written_by_others(**locked, r.cid)) {
                // This computer's own record: its sync stores the copy as it stores the rest.
                close_message(*held, r.kind, relay.device);
                closed_in_copy = true;
                continue;
            }
            if (r.id.empty()) continue;  // another writer's, not stored: nothing of it to write
            ChatMessage closed = stored_form(r.record) ? message_from_record(r.record) : r.record;
            close_message(closed, r.kind, relay.device);
            updates.emplace_back(r.id, compact_history(closed, kStoredBudget));
        }
    }
    if (closed_in_copy) notify_thread_watchers(thread);
    if (updates.empty() || !relay.jobs) co_return std::expected<void, PbError>{};
    std::expected<void, PbError> written;
    if (updates.size() == 1) written = co_await relay.jobs->patch_message(updates.front().first, updates.front().second);
    else written = co_await relay.jobs->patch_messages(updates);
    if (!written || !thread) co_return written;
    // The copy of a record another writer made, when the thread holds one, shows it closed as stored.
    auto locked = co_await lock_thread(thread);
    for (auto const& [id, update] : updates) {
        auto const cid = string_map_get(*locked, id);
        auto* held = cid.empty() ? nullptr : message_by_cid(locked->messages, cid);
        if (!held) continue;
        auto closed = message_from_record(update);
        closed["cid"] = cid;
        *held = std::move(closed);
        if (auto const synced = locked->synced.find(cid); synced != locked->synced.end())
            synced->second.text = history_json(*held);
    }
    co_return std::expected<void, PbError>{};
}

Task<void> close_own_dead_records(HeldChatHandle chat) {
    co_await pass_through_executor();
    auto const& device = chat->relay->device;
    std::string current;  // the message the turn of this run streams into, if one runs
    if (chat->turn) {
        std::lock_guard lock(chat->turn->mutex);
        current = chat->turn->state.current_cid;
    }
    bool closed = false;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto& message : locked->messages) {
            auto const cid = message_cid(message);
            auto const synced = locked->synced.find(cid);
            // Only what this computer stored before this run: the records of the thread it wrote.
            if (cid.empty() || cid == current || synced == locked->synced.end() || synced->second.others ||
                synced->second.record_id.empty())
                continue;
            auto const kind = left_open(message);
            if (!kind) continue;
            close_message(message, *kind, device);
            closed = true;
        }
    }
    if (closed) notify_thread_watchers(chat->thread);
}

}  // namespace palvenor::agent
