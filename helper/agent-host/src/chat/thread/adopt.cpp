/*
 * Loads a user's chat session from the record store into the thread in memory and merges the two.
 * adopt_steps marks the thread not ready, picks a session and reads its records with the state
 * unlocked, then locks again and merges them through rebuild_from_records. Both entry points share
 * these steps: one takes `sync_lock` around them and tells the watchers afterwards, the other does
 * neither. A message is matched to its record by the record id in its synced entry, and
 * history_json texts show which side has changed.
 */
#include "helper/agent-host/src/chat/thread/adopt.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/records.h"

namespace palvenor::agent {

namespace {

bool is_question_kind(json::Value const& kind) {
    return kind.is_string() && (kind == "ask" || kind == "plan" || kind == "approval");
}

// A copy of what the thread held before the merge. `synced` is empty when the messages were
// written while no session was set, which makes each of them count as not yet stored.
struct Carried {
    std::map<std::string, SyncedMessage> synced;
    std::vector<ChatMessage> messages;
};

// Step 7: the thread rebuilt from the stored records, with what it carried over from memory.
void rebuild_from_records(ThreadState& state, std::vector<json::Value> const& records,
                          std::optional<Carried> const& carried, std::string const& device) {
    // Keeps pointers into `carried`, which must stay unchanged until the records are worked
    // through.
    std::unordered_map<std::string, std::pair<std::string, SyncedMessage const*>> by_record;
    MessagesByCid by_cid;
    if (carried) {
        for (auto const& [cid, entry] : carried->synced) by_record[entry.record_id] = {cid, &entry};
        thread_items_collect(carried->messages, by_cid);
    }
    std::map<std::string, SyncedMessage> synced;
    std::vector<ChatMessage> messages;
    messages.reserve(records.size() + (carried ? carried->messages.size() : 0));
    std::uint64_t highest = 0;
    for (auto const& record : records) {
        std::string const rid = json::string_or_empty(record, "id");
        ChatMessage stored = message_from_record(record);
        // Taken before `stored` may be moved from below; it also becomes the text of the new
        // synced entry.
        std::string stored_text = history_json(stored);
        std::string cid;
        ChatMessage taken;
        if (auto known = by_record.find(rid); known != by_record.end()) {
            cid = known->second.first;
            auto const& entry = *known->second.second;
            auto local = std::ranges::find_if(by_cid, [&](auto const& e) { return e.first == cid; });
            // The record replaces the local message only if the record changed since the entry was
            // made while the local message did not and has no set "state". With entry text A,
            // record B and local A, B is taken; with local C, C stays. If no local message is
            // found, the record is used.
            bool keep_local = false;
            if (local != by_cid.end()) {
                auto const& mine = local->second;
                keep_local = stored_text == entry.text || json::is_set(json::member_or_null(mine, "state")) ||
                             history_json(mine) != entry.text;
            }
            taken = keep_local ? local->second : std::move(stored);
        } else {
            // Derived from the record id, so a record not known in memory gets the same cid at
            // every adoption.
            cid = "r_" + rid;
            taken = std::move(stored);
        }
        taken["cid"] = cid;
        std::uint64_t const seq = record_seq(record);
        // The entry holds the record's text even where the local message was kept, so a local edit
        // still differs from its entry. The last value tells whether the record names another
        // device than this one.
        synced[cid] = SyncedMessage{rid, std::move(stored_text), seq, json::text_or_empty(record, "device") != device};
        if (seq > highest) highest = seq;
        messages.push_back(std::move(taken));
    }
    if (carried) {
        // Messages without an entry have no record yet; they follow the records in their old
        // order. A message that has an entry but whose record is not in the list is left out.
        for (auto const& m : carried->messages)
            if (!carried->synced.contains(message_cid(m))) messages.push_back(m);
    }
    if (messages.size() > kAdoptedMessagesKept) {
        // The trimmed messages stay stored: their entries go with them, so that no pass deletes the
        // records of the chat's older history.
        std::size_t const drop = messages.size() - kAdoptedMessagesKept;
        // The same cid can stand on both sides of the cut; its entry must then stay for the
        // message that is kept.
        std::unordered_set<std::string> kept;
        for (std::size_t i = drop; i < messages.size(); ++i) kept.insert(message_cid(messages[i]));
        for (std::size_t i = 0; i < drop; ++i) {
            auto cid = message_cid(messages[i]);
            if (!kept.contains(cid)) synced.erase(cid);
        }
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    state.messages = std::move(messages);
    state.synced = std::move(synced);
    // The highest number counts the trimmed records too, since it was gathered before the cut; it
    // is 0 when no record has a usable one.
    state.next_seq = highest;
}

Task<RecordsResult<void>> adopt_steps(ThreadHandle const& thread, std::string const& user) {
    {
        // The state lock covers these two writes and is not held across the store calls below. If
        // one of those fails, the thread is left not ready, with its earlier session and messages
        // untouched by these steps.
        auto locked = co_await lock_thread(thread);
        locked->user = user;
        locked->ready = false;
    }
    std::string const filter = thread->session_filter ? thread->session_filter(user) : std::string();
    auto listed = co_await thread->records->recent_sessions(filter);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // Without a picker, or when the picked session is refused, the thread goes on with no session.
    std::optional<json::Value> record = thread->pick_session ? thread->pick_session(*listed) : std::nullopt;
    if (record && thread->accept_session && !thread->accept_session(*record)) record.reset();
    if (!record) {
        auto locked = co_await lock_thread(thread);
        // `messages` is not cleared: with the session id empty, a later adoption carries them over
        // into the session it finds.
        locked->session_id.clear();
        locked->title.clear();
        locked->synced.clear();
        locked->next_seq = 0;
        locked->session_record.reset();
        locked->ready = true;
        locked->title_due = true;
        co_return RecordsResult<void>{};
    }
    std::string const sid = json::string_or_empty(*record, "id");
    auto stored = co_await thread->records->session_messages(sid);
    if (!stored) co_return std::unexpected(std::move(stored.error()));

    // The state can change while the store is being read, so what is carried over is copied only
    // now, under the lock.
    auto locked = co_await lock_thread(thread);
    auto& state = *locked;
    std::optional<Carried> carried;
    // For the same session both messages and entries are carried. With no session so far only the
    // messages are, as not yet stored. In any other case nothing from memory is merged into the
    // records.
    if (sid == state.session_id) carried = Carried{state.synced, state.messages};
    else if (state.session_id.empty() && !state.messages.empty()) carried = Carried{{}, state.messages};
    state.session_id = sid;
    state.title = json::string_or_empty(*record, "title");
    state.session_record = *record;
    // When the store has no records but something was carried, the messages, entries and
    // `next_seq` in memory stay as they are.
    if (!stored->empty()) {
        rebuild_from_records(state, *stored, carried, thread->device);
    } else if (!carried) {
        state.synced.clear();
        state.next_seq = 0;
    }
    state.ready = true;
    state.title_due = true;
    co_return RecordsResult<void>{};
}

}  // namespace

Task<RecordsResult<void>> adopt_thread(ThreadHandle thread, std::string user) {
    // Held through all the steps, so other holders of `sync_lock` cannot run in the middle of an
    // adoption. `thread` and `user` are taken by value because adopt_steps only refers to them,
    // and this coroutine's frame keeps them alive while it is suspended.
    auto sync_guard = co_await thread->sync_lock.lock();
    auto result = co_await adopt_steps(thread, user);
    // Released before the watchers are told, so the lock is free when they react. They are told
    // after a failure too.
    sync_guard.release();
    notify_thread_watchers(thread);
    co_return result;
}

// Does not take `sync_lock` and tells no watchers; the caller must already hold that lock.
Task<RecordsResult<void>> adopt_thread_holding_sync(ThreadHandle thread, std::string user) {
    co_return co_await adopt_steps(thread, user);
}

std::uint64_t record_seq(json::Value const& record) {
    auto const& seq = json::member_or_null(record, "seq");
    // A number with a fraction or exponent, such as 12.0, gives 0, as does a negative or missing
    // one.
    if (seq.is_number_unsigned()) return seq.get<std::uint64_t>();
    if (seq.is_number_integer() && seq.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(seq.get<std::int64_t>());
    return 0;
}

ChatMessage message_from_record(json::Value const& record) {
    auto const& extra = json::member_or_null(record, "extra");
    // Undoes the split made by compact_history: the members of "extra" return to the top level
    // first, so the record's own fields can overwrite them. A field that is not set leaves what
    // "extra" had.
    ChatMessage out = extra.is_object() ? extra : json::Value::object();
    auto const& role = json::member_or_null(record, "role");
    out["role"] = role.is_string() && !role.get_ref<std::string const&>().empty() ? role : json::Value("assistant");
    for (char const* key : {"kind", "content", "tool_log", "actions"}) {
        auto const& value = json::member_or_null(record, key);
        if (json::is_set(value)) out[key] = value;
    }
    // Whether an undecided question is still open follows the same conditions as
    // settle_question_state, so storing the message again gives the same decision.
    if (is_question_kind(json::member_or_null(out, "kind"))) {
        out["state"] = nullptr;
        if (!json::is_set(json::member_or_null(out, "decided"))) {
            auto const& kind = out["kind"];
            bool const live = ((kind == "ask" || kind == "approval") && json::is_set(json::member_or_null(out, "acp")) &&
                               json::is_set(json::member_or_null(out, "relay"))) ||
                              json::is_set(json::member_or_null(out, "turn"));
            if (!live) out["decided"] = "expired";
        }
    }
    return out;
}

}  // namespace palvenor::agent
