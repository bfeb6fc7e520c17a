#include "helper/agent-host/src/chat/thread/sync.h"

#include <set>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/chat/thread/records.h"
#include "helper/agent-host/src/chat/title.h"

namespace palvenor::agent {

void CreateBudget::record_creates(std::size_t count) {
    std::lock_guard lock(m_mutex);
    auto const now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) m_created.push_back(now);
}

std::size_t CreateBudget::creates_left() {
    std::lock_guard lock(m_mutex);
    auto const now = Clock::now();
    while (!m_created.empty() && now - m_created.front() >= m_window) m_created.pop_front();
    return m_created.size() >= m_limit ? 0 : m_limit - m_created.size();
}

json::Value message_create_body(std::string const& session_id, std::string const& device, json::Value stored,
                                std::uint64_t seq) {
    stored["session"] = session_id;
    stored["seq"] = seq;
    stored["device"] = device;
    return stored;
}

json::Value message_update_body(std::string const& device, json::Value stored) {
    stored["device"] = device;
    return stored;
}

std::optional<json::Value> others_update_body(json::Value const& held, json::Value const& stored,
                                              json::Value const& current, std::string_view device) {
    auto const object_or_empty = [](json::Value const& v) { return v.is_object() ? v : json::Value::object(); };
    auto const was = object_or_empty(json::member_or_null(held, "extra"));
    auto const now = object_or_empty(json::member_or_null(stored, "extra"));
    auto const there = object_or_empty(json::member_or_null(current, "extra"));
    json::Value extra = there;
    for (char const* key : kRelayMessageFields) {
        auto const changed = was.contains(key) != now.contains(key) || json::member_or_null(was, key) != json::member_or_null(now, key);
        if (!changed) continue;
        if (std::string_view(key) == "relay_claim") {
            auto const standing = json::text_or_empty(json::member_or_null(there, key), "device");
            if (!standing.empty() && standing != device) continue;
        }
        if (now.contains(key)) extra[key] = now[key];
        else extra.erase(key);
    }
    // The staging's marks, entry by entry, while the entries are the same ones.
    auto const& refs_was = json::member_or_null(was, "context_refs");
    auto const& refs_now = json::member_or_null(now, "context_refs");
    if (auto refs = extra.find("context_refs"); refs != extra.end() && refs->is_array() && refs_now.is_array() &&
                                                 refs->size() == refs_now.size()) {
        for (std::size_t i = 0; i < refs->size(); ++i) {
            auto& entry = (*refs)[i];
            auto const& fresh = refs_now[i];
            auto const& before = refs_was.is_array() && i < refs_was.size() ? refs_was[i] : json::Value();
            if (!entry.is_object() || !fresh.is_object()) continue;
            for (char const* key : kRelayContextFields) {
                if (json::member_or_null(before, key) == json::member_or_null(fresh, key) &&
                    (before.is_object() && before.contains(key)) == fresh.contains(key))
                    continue;
                if (fresh.contains(key)) entry[key] = fresh[key];
                else entry.erase(key);
            }
        }
    }
    if (extra == there) return std::nullopt;
    return json::Value{{"extra", std::move(extra)}};
}

bool is_unique_conflict(PbError const& error) {
    if (!error.data.is_object()) return false;
    for (auto const& [key, value] : error.data.items()) {
        (void)key;
        if (value.is_object() && json::member_or_null(value, "code") == "validation_not_unique") return true;
    }
    return false;
}

namespace {

std::string const kSessions(kSessionsCollection);
std::string const kMessages(kMessagesCollection);

// One message to create or update, as the scan found it.
struct Write {
    std::string cid;
    std::string record_id;        // updates only
    std::uint64_t seq = 0;        // creates only
    std::string synced_text;      // updates only: what the workspace holds
    std::string text;             // the new stored text, once known
    json::Value stored;           // the stored form, once known
    std::optional<ChatMessage> seen;  // a changed message, still to be compacted
    bool streaming_form = false;
    bool create = false;
    bool others = false;          // updates only: a record another writer made
};

struct Scan {
    std::vector<std::pair<std::string, std::string>> deletions;  // cid, record id
    std::vector<Write> writes;                                    // in message order
    std::optional<std::string> title;
    std::string session_id;
    bool full_streaming_seen = false;
};

bool is_user(json::Value const& message) { return json::text_or_empty(message, "role") == "user"; }

// Step 4 of a pass, under the state lock: cids, deletions, which messages changed, the title. Only
// the messages that changed since the last scan are copied out; unchanged ones reuse their text.
Scan scan_thread(ThreadState& state, bool flush_wanted, SyncLimits const& limits) {
    Scan scan;
    bool full_allowed = true;
    if (state.last_full_write) {
        auto const age = Clock::now() - *state.last_full_write;
        if (age < limits.full_write_every) full_allowed = age >= limits.flush_full_write_after && flush_wanted;
    }
    for (auto& message : state.messages) {
        if (!message.is_object()) continue;  // nothing a record could hold
        if (message_cid(message).empty()) message["cid"] = new_local_id();
    }
    std::set<std::string> cids;
    thread_rows_collect(state.messages, cids);
    for (auto const& [cid, entry] : state.synced)
        if (!cids.contains(cid)) scan.deletions.emplace_back(cid, entry.record_id);
    for (auto it = state.scanned.begin(); it != state.scanned.end();) {
        if (cids.contains(it->first)) {
            ++it;
            continue;
        }
        if (is_user(it->second.seen)) state.title_due = true;
        it = state.scanned.erase(it);
    }

    for (auto const& message : state.messages) {
        if (!message.is_object()) continue;
        auto const& cid = json::member_or_null(message, "cid").get_ref<std::string const&>();
        bool const streaming = json::is_set(json::member_or_null(message, "streaming"));
        bool const streaming_form = streaming && !full_allowed;
        if (streaming && full_allowed) scan.full_streaming_seen = true;

        Write write;
        write.cid = cid;
        write.streaming_form = streaming_form;
        auto const cached = state.scanned.find(cid);
        bool const unchanged =
            cached != state.scanned.end() && cached->second.streaming_form == streaming_form && cached->second.seen == message;
        if (!unchanged) {
            if (is_user(message) || (cached != state.scanned.end() && is_user(cached->second.seen))) state.title_due = true;
            write.seen = message;
        }
        auto const synced = state.synced.find(cid);
        if (synced != state.synced.end()) {
            // A record whose id the workspace never gave cannot be written to: nothing is sent blind.
            if (synced->second.record_id.empty()) continue;
            if (unchanged) {
                if (cached->second.text == synced->second.text) continue;
                write.text = cached->second.text;
            } else {
                write.synced_text = synced->second.text;
            }
            write.record_id = synced->second.record_id;
            write.others = synced->second.others;
            // What the workspace holds: the relay's fields are written over it.
            if (write.others && write.synced_text.empty()) write.synced_text = synced->second.text;
        } else {
            write.create = true;
            write.seq = ++state.next_seq;
            if (unchanged) write.text = cached->second.text;
        }
        scan.writes.push_back(std::move(write));
    }
    if (state.title_due) {
        scan.title = next_chat_title(state.title, state.messages);
        state.title_due = false;
    }
    scan.session_id = state.session_id;
    return scan;
}

// Updates that got no answer at all (the workspace may still apply them, over a later write) are in
// doubt until the late-write window has passed.
Task<void> note_in_doubt(ThreadHandle const& thread, PbError const& error, std::vector<Write*> const& updates,
                         SyncLimits const& limits) {
    if (error.status != 0 || updates.empty()) co_return;
    auto const until = Clock::now() + limits.late_write_window;
    auto locked = co_await lock_thread(thread);
    for (auto const* u : updates) locked->in_doubt[u->cid] = until;
}

// The record id of a created message from the create's answer.
std::string answered_id(json::Value const& answer) { return std::string(json::text_or_empty(answer, "id")); }

}  // namespace

Task<RecordsResult<bool>> sync_chat_session(ThreadHandle thread, SyncLimits limits) {
    auto& records = *thread->records;
    {
        auto locked = co_await lock_thread(thread);
        if (!locked->ready || (locked->session_id.empty() && locked->messages.empty())) co_return false;
    }
    bool needs_session = false;
    {
        auto locked = co_await lock_thread(thread);
        needs_session = locked->session_id.empty();
    }
    if (needs_session) {
        std::string user;
        {
            auto locked = co_await lock_thread(thread);
            user = locked->user;
        }
        json::Value body = thread->session_template ? thread->session_template() : json::Value::object();
        if (body.is_object()) {
            body["user"] = user;
            body["last_active"] = now_iso();
        }
        auto created = co_await records.create_record(kSessions, std::move(body));
        if (!created) co_return std::unexpected(std::move(created.error()));
        if (thread->create_budget) thread->create_budget->record_creates(1);
        std::string const id = answered_id(*created);
        if (id.empty()) {
            // Nothing is stored under an empty id: the pass fails and the next one tries again.
            co_return std::unexpected(PbError{"the workspace answered a session create without a record id", 0, nullptr});
        }
        auto locked = co_await lock_thread(thread);
        locked->session_id = id;
        locked->title.clear();
        locked->synced.clear();
        locked->next_seq = 0;
        locked->session_record = std::move(*created);
        locked->title_due = true;
    }

    bool const flush_wanted = thread->flush_wanted.load();
    Scan scan;
    {
        auto locked = co_await lock_thread(thread);
        // A message whose update got no answer is written again once that update can no longer land.
        auto const now = Clock::now();
        for (auto it = locked->in_doubt.begin(); it != locked->in_doubt.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            if (auto synced = locked->synced.find(it->first); synced != locked->synced.end()) {
                synced->second.text.clear();
                locked->scanned.erase(it->first);
            }
            it = locked->in_doubt.erase(it);
        }
        scan = scan_thread(*locked, flush_wanted, limits);
    }

    // Out of the lock: the stored form of every message that changed since the last scan.
    std::vector<std::pair<std::string, ScannedMessage>> fresh;
    std::vector<Write> writes;
    std::vector<std::pair<std::string, std::string>> other_unchanged;  // cid, stored text
    writes.reserve(scan.writes.size());
    for (auto& write : scan.writes) {
        if (write.seen) {
            write.stored = compact_history(*write.seen, write.streaming_form ? kStreamingBudget : kStoredBudget);
            write.text = json_text(write.stored);
            fresh.emplace_back(write.cid, ScannedMessage{std::move(*write.seen), write.streaming_form, write.text});
            write.seen.reset();
            if (!write.create && write.text == write.synced_text) continue;  // changed back, or only in form
        } else {
            write.stored = json::parse_or_discarded(write.text);
        }
        if (write.others) {
            // Another writer's record: only the relay's fields of its `extra` that this computer changed
            // are its to write, over the record as it is now (another computer may have written its
            // claim or marks there since): read first.
            auto const held = json::parse_or_discarded(write.synced_text);
            if (!others_update_body(held, write.stored, held, thread->device)) {
                other_unchanged.emplace_back(write.cid, write.text);
                continue;
            }
            auto current = co_await records.read_record(kMessages, write.record_id, "id,extra");
            if (!current) {
                if (current.error().status == 404) continue;  // gone: its deletion is not this computer's
                co_return std::unexpected(std::move(current.error()));
            }
            auto body = others_update_body(held, write.stored, *current, thread->device);
            if (!body) {
                other_unchanged.emplace_back(write.cid, write.text);
                continue;
            }
            write.stored = std::move(*body);
        }
        writes.push_back(std::move(write));
    }
    if (!other_unchanged.empty()) {
        // Nothing of theirs to write: the stored text counts as written, so no pass comes back to it.
        auto locked = co_await lock_thread(thread);
        for (auto const& [cid, text] : other_unchanged)
            if (auto it = locked->synced.find(cid); it != locked->synced.end()) it->second.text = text;
    }
    if (!fresh.empty()) {
        auto locked = co_await lock_thread(thread);
        for (auto& [cid, scanned] : fresh) locked->scanned[cid] = std::move(scanned);
    }

    for (auto const& [cid, record_id] : scan.deletions) {
        if (!record_id.empty()) {
            auto deleted = co_await records.delete_record(kMessages, record_id);
            if (!deleted && deleted.error().status != 404) co_return std::unexpected(std::move(deleted.error()));
        }
        auto locked = co_await lock_thread(thread);
        locked->synced.erase(cid);
    }

    std::vector<Write*> creates;
    std::vector<Write*> updates;
    for (auto& write : writes) (write.create ? creates : updates).push_back(&write);
    bool held_back = false;
    std::size_t const left = thread->create_budget ? thread->create_budget->creates_left() : creates.size();
    if (creates.size() > left) {
        creates.resize(left);
        held_back = true;
    }

    // Creates whose answer named no record: found once by their seq and device among the session's
    // records, so that none is created twice; one not found stays new.
    std::vector<Write*> unnamed;
    std::vector<std::pair<Write*, std::string>> named;
    if (creates.size() + updates.size() == 1) {
        if (!creates.empty()) {
            auto& c = *creates.front();
            auto created = co_await records.create_record(
                kMessages, message_create_body(scan.session_id, thread->device, std::move(c.stored), c.seq));
            if (!created) co_return std::unexpected(std::move(created.error()));
            if (thread->create_budget) thread->create_budget->record_creates(1);
            auto id = answered_id(*created);
            if (id.empty()) unnamed.push_back(&c);
            else named.emplace_back(&c, std::move(id));
        } else {
            auto& u = *updates.front();
            auto body = u.others ? std::move(u.stored) : message_update_body(thread->device, std::move(u.stored));
            auto updated = co_await records.update_record(kMessages, u.record_id, std::move(body));
            if (!updated) {
                co_await note_in_doubt(thread, updated.error(), {&u}, limits);
                co_return std::unexpected(std::move(updated.error()));
            }
        }
    } else if (creates.size() + updates.size() > 1) {
        std::vector<BatchOp> ops;
        ops.reserve(creates.size() + updates.size());
        for (auto* c : creates)
            ops.emplace_back(BatchCreate{kMessages, message_create_body(scan.session_id, thread->device,
                                                                        std::move(c->stored), c->seq)});
        for (auto* u : updates)
            ops.emplace_back(BatchUpdate{kMessages, u->record_id,
                                         u->others ? std::move(u->stored)
                                                   : message_update_body(thread->device, std::move(u->stored))});
        auto answers = co_await records.batch_write(std::move(ops));
        if (!answers) {
            co_await note_in_doubt(thread, answers.error(), updates, limits);
            co_return std::unexpected(std::move(answers.error()));
        }
        if (thread->create_budget) thread->create_budget->record_creates(creates.size());
        for (std::size_t i = 0; i < creates.size(); ++i) {
            auto id = i < answers->size() ? answered_id((*answers)[i]) : std::string();
            if (id.empty()) unnamed.push_back(creates[i]);
            else named.emplace_back(creates[i], std::move(id));
        }
        // An update counts as written only when its answer is the record it wrote: one the workspace
        // answered otherwise (refused, or left out of an answer that is no list) is written again.
        std::vector<Write*> written;
        for (std::size_t j = 0; j < updates.size(); ++j) {
            auto const at = creates.size() + j;
            if (at < answers->size() && answered_id((*answers)[at]) == updates[j]->record_id)
                written.push_back(updates[j]);
        }
        updates = std::move(written);
    }
    if (!unnamed.empty()) {
        auto listed = co_await records.session_messages(scan.session_id);
        if (listed) {
            for (auto* c : unnamed) {
                for (auto const& record : *listed) {
                    auto const& seq = json::member_or_null(record, "seq");
                    if (seq.is_number_integer() && seq.get<std::int64_t>() >= 0 &&
                        static_cast<std::uint64_t>(seq.get<std::int64_t>()) == c->seq &&
                        json::text_or_empty(record, "device") == thread->device) {
                        auto id = answered_id(record);
                        if (!id.empty()) named.emplace_back(c, std::move(id));
                        break;
                    }
                }
            }
        } else {
            host_log(fmt::format("chat sync: listing the thread's messages failed: {}", pb_error_text(listed.error())));
        }
    }
    if (!named.empty() || !updates.empty()) {
        auto locked = co_await lock_thread(thread);
        for (auto& [c, id] : named) locked->synced[c->cid] = SyncedMessage{std::move(id), c->text, c->seq};
        for (auto* u : updates)
            if (auto it = locked->synced.find(u->cid); it != locked->synced.end()) it->second.text = u->text;
    }

    if (scan.title) {
        json::Value body = json::Value::object();
        body["title"] = *scan.title;
        auto written = co_await records.update_record(kSessions, scan.session_id, std::move(body));
        if (!written) {
            auto locked = co_await lock_thread(thread);
            locked->title_due = true;
            co_return std::unexpected(std::move(written.error()));
        }
        auto locked = co_await lock_thread(thread);
        locked->title = *scan.title;
    }

    if (scan.full_streaming_seen) {
        thread->flush_wanted.exchange(false);
        auto const now = Clock::now();
        auto locked = co_await lock_thread(thread);
        locked->last_full_write = now;
    }
    co_return held_back;
}

namespace {

// Adopts the stored thread for the thread's user while the caller holds the sync lock.
Task<RecordsResult<void>> adopt_for_user(ThreadHandle const& thread) {
    std::string user;
    {
        auto locked = co_await lock_thread(thread);
        user = locked->user;
    }
    auto adopted = co_await adopt_thread_holding_sync(thread, user);
    if (!adopted)
        host_log(fmt::format("chat sync: adopting the thread failed: {}", pb_error_text(adopted.error())));
    co_return adopted;
}

}  // namespace

// When the first of the thread's messages in doubt is due to be written again; none when none is.
Task<std::optional<Clock::time_point>> first_doubt(std::weak_ptr<ChatThread> weak) {
    auto thread = weak.lock();
    if (!thread) co_return std::nullopt;
    auto locked = co_await lock_thread(thread);
    std::optional<Clock::time_point> first;
    for (auto const& [cid, due] : locked->in_doubt) first = std::min(first.value_or(due), due);
    co_return first;
}

Task<void> chat_sync_task(std::shared_ptr<ChangeSignal> changed, std::weak_ptr<ChatThread> weak, SyncLimits limits) {
    enum class Outcome { Done, HeldBack, AgainNow, Failed };
    bool adopt_first = false;  // an adoption after a conflict failed: it is tried again first
    std::optional<Clock::time_point> due;  // an update that got no answer may still land: a pass after it
    for (;;) {
        (void)co_await changed->wait_until(due.value_or(Clock::time_point::max()));
        if (weak.expired()) co_return;
        co_await sleep_for(limits.settle);
        std::uint32_t failures = 0;
        bool adopted_after_conflict = false;
        for (;;) {
            auto thread = weak.lock();
            if (!thread) co_return;
            Outcome outcome = Outcome::Done;
            if (auto guard = thread->sync_lock.try_lock(); !guard) {
                thread->sync_again.store(true);
            } else {
                if (adopt_first) {
                    if (co_await adopt_for_user(thread)) {
                        adopt_first = false;
                        adopted_after_conflict = true;
                    } else {
                        outcome = Outcome::Failed;
                    }
                }
                if (outcome != Outcome::Failed) {
                    auto pass = co_await sync_chat_session(thread, limits);
                    if (pass) {
                        outcome = *pass ? Outcome::HeldBack : Outcome::Done;
                        adopted_after_conflict = false;
                    } else {
                        host_log(fmt::format("chat sync: history sync failed: {}", pb_error_text(pass.error())));
                        // A conflict once more right after adopting is not passed again at once: the
                        // failure delays keep a thread the workspace refuses from spinning.
                        if (is_unique_conflict(pass.error()) && !adopted_after_conflict) {
                            if (co_await adopt_for_user(thread)) {
                                outcome = Outcome::AgainNow;
                                adopted_after_conflict = true;
                            } else {
                                outcome = Outcome::Failed;
                                adopt_first = true;
                            }
                        } else {
                            outcome = Outcome::Failed;
                            adopted_after_conflict = false;
                        }
                    }
                }
                guard->release();
            }
            bool const again = thread->sync_again.exchange(false);
            thread.reset();
            if (outcome == Outcome::Failed) {
                ++failures;
                if (failures >= limits.give_up_after) {
                    host_log(fmt::format("chat sync: gave up storing the thread after {} tries", failures));
                    break;
                }
                auto const& delays = limits.failure_delays;
                co_await sleep_for(delays[std::min<std::size_t>(failures, delays.size()) - 1]);
                continue;
            }
            failures = 0;
            if (outcome == Outcome::HeldBack) {
                co_await sleep_for(limits.held_back_wait);
            } else if (outcome == Outcome::AgainNow) {
                // The adopted thread may carry messages still to be written: pass again at once.
            } else if (again) {
                co_await sleep_for(limits.busy_wait);
            } else {
                break;
            }
        }
        due = co_await first_doubt(weak);
    }
}

}  // namespace palvenor::agent
