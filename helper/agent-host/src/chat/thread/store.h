#pragma once
// A chat thread kept in memory: its messages (in display order, each found by its "cid"), the id and
// title of its "ai_chat_sessions" record, its user, and which message is stored under which
// "ai_chat_messages" record. The state sits behind a fair await-able lock; a second lock of one
// permit lets one chat sync pass or one adoption run at a time; a change notification with one kept
// signal wakes the thread's sync task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/stream/tools.h"
#include "platform/json.h"

namespace palvenor::agent {

using ChatMessage = json::Value;  // an insertion-ordered JSON object

class ChatRecords;
class CreateBudget;

// The record of one stored message.
struct SyncedMessage {
    std::string record_id;  // its "ai_chat_messages" record
    std::string text;       // the compact JSON text of its stored form as last written or read
    std::uint64_t seq = 0;
    // Made by a person or another computer (its record's `device` is not this computer's): this
    // computer writes no more than the relay's own fields of its `extra` (see `others_update_body`).
    bool others = false;
    bool operator==(SyncedMessage const&) const = default;
};

// What the chat sync remembers of a message between passes, so that unchanged messages cost no
// compaction: the message as the last pass saw it and the stored text made from it in that form.
struct ScannedMessage {
    ChatMessage seen;
    bool streaming_form = false;
    std::string text;
};

// What the thread's lock guards.
struct ThreadState {
    std::string user;        // the user the thread belongs to; set by adopting
    std::string session_id;  // the "ai_chat_sessions" record; empty while it has none
    std::string title;
    std::vector<ChatMessage> messages;
    std::optional<json::Value> session_record;
    std::optional<Clock::time_point> last_full_write;
    std::map<std::string, SyncedMessage> synced;  // by cid: every stored message
    // By cid, the stored messages whose last update got no answer (it may still land, over a later
    // write): each is written again, as it then is, once that late write can no longer come.
    std::map<std::string, Clock::time_point> in_doubt;
    std::uint64_t next_seq = 0;
    bool ready = false;  // nothing is written before adopting has decided which session it continues

    // Kept by the chat sync only (never read elsewhere):
    std::unordered_map<std::string, ScannedMessage> scanned;  // by cid
    bool title_due = true;  // a user message changed since the title was last worked out

    // Kept by the turn's session updates only: where each message's tool entries sit by id.
    ToolEntryIndexes tool_entries;
};

// A change notification for one waiter: a signal given while nobody waits is kept (one at most).
class ChangeSignal {
public:
    ChangeSignal() = default;
    ChangeSignal(ChangeSignal const&) = delete;
    ChangeSignal& operator=(ChangeSignal const&) = delete;

    void notify();
    // True once signalled (taking the signal), false at the deadline.
    Task<bool> wait_until(Clock::time_point deadline = Clock::time_point::max());

private:
    std::mutex m_mutex;
    bool m_signalled = false;
    std::shared_ptr<detail::Parked> m_waiter;
};

// The four operations that tie a thread to its chat's session record.
struct ThreadOps {
    std::function<std::string(std::string const& user)> session_filter;
    std::function<std::optional<json::Value>(std::vector<json::Value> const& records)> pick_session;
    std::function<json::Value()> session_template;
    std::function<bool(json::Value const& record)> accept_session;
};

class ChatThread {
public:
    // A thread that no workspace stores (its sync, if any, finds it never ready).
    ChatThread() = default;
    ChatThread(std::shared_ptr<ChatRecords> records, std::string device, ThreadOps ops,
               std::shared_ptr<CreateBudget> create_budget);
    ChatThread(ChatThread const&) = delete;
    ChatThread& operator=(ChatThread const&) = delete;

    // The guard of the thread's lock with access to its state while it is held.
    class Locked {
    public:
        Locked(AsyncLock::Guard guard, ThreadState& state) : m_guard(std::move(guard)), m_state(&state) {}
        ThreadState* operator->() const { return m_state; }
        ThreadState& operator*() const { return *m_state; }
        void release() { m_guard.release(); }

    private:
        AsyncLock::Guard m_guard;
        ThreadState* m_state;
    };

    Task<Locked> lock();
    // The turn's names for the flush wish: set it for an important change; read and clear it.
    void set_urgent() { flush_wanted.store(true); }
    bool take_urgent() { return flush_wanted.exchange(false); }

    std::string const device;
    std::shared_ptr<ChatRecords> const records;
    std::function<std::string(std::string const& user)> const session_filter;
    std::function<std::optional<json::Value>(std::vector<json::Value> const& records)> const pick_session;
    std::function<json::Value()> const session_template;
    std::function<bool(json::Value const& record)> const accept_session;
    std::shared_ptr<CreateBudget> const create_budget;
    std::shared_ptr<ChangeSignal> const changed = std::make_shared<ChangeSignal>();
    AsyncLock sync_lock;  // taken by a sync pass (only tried) and by adopting, always before the state
    std::atomic<bool> sync_again{false};
    std::atomic<bool> flush_wanted{false};

private:
    AsyncLock m_lock;
    ThreadState m_state;
};

using ThreadHandle = std::shared_ptr<ChatThread>;

std::shared_ptr<ChatThread> chat_thread_new(std::shared_ptr<ChatRecords> records, std::string device, ThreadOps ops,
                                            std::shared_ptr<CreateBudget> create_budget);

// Waits for the thread's lock; waiters are served in the order they came.
Task<ChatThread::Locked> lock_thread(ThreadHandle const& thread);
// A copy of the thread's session record id (possibly empty), read under its lock.
Task<std::string> thread_field_text(ThreadHandle const& thread);
// Signals the thread's change notification (once the change is made and the lock released).
void notify_thread_watchers(ThreadHandle const& thread);

// The message's "cid" text; empty when missing or not a text.
std::string message_cid(ChatMessage const& message);
// The first message whose "cid" is a text equal to `cid` (one without a text "cid" matches only "").
ChatMessage* message_by_cid(std::vector<ChatMessage>& messages, std::string_view cid);
ChatMessage const* message_by_cid(std::vector<ChatMessage> const& messages, std::string_view cid);
ChatMessage* message_by_cid(ThreadState& state, std::string_view cid);
// The cid whose synced record is `record_id` (a walk over every entry); empty when none.
std::string string_map_get(ThreadState const& state, std::string_view record_id);
// The record id synced for `cid`; empty when none.
std::string string_map_get_hashed(ThreadState const& state, std::string const& cid);

// A new local message id: "h", the nanoseconds since the Unix epoch (0 before it), then the next
// value of a process-wide counter starting at 0, all in decimal; under a time source (base/async.h)
// its wall time and its own count.
std::string new_local_id();

// Unix milliseconds as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (a year of at least four digits).
std::string iso_timestamp_ms(std::int64_t unix_ms);
// The current wall-clock time in that form (0 before 1970).
std::string now_iso();
// A workspace time: six fixed-position fields and an optional fraction, read as UTC whatever zone
// follows; none when the text is not of that form.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

}  // namespace palvenor::agent
