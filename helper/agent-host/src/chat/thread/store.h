#pragma once
// A chat thread kept in memory: its messages (newest last, each found by its "cid"), its id and title,
// behind an await-able lock, with a change notification that wakes the tasks watching it (the thread's
// sync task among them) and an urgent mark for changes that should be written at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
#include "platform/json.h"

namespace palvenor::agent {

using ChatMessage = json::Value;  // an insertion-ordered JSON object

// What the thread's lock guards.
struct ThreadState {
    std::string id;     // the id of the chat's workspace record; empty while it has none
    std::string title;
    std::vector<ChatMessage> messages;
    // Added for the relay: the thread's "ai_chat_sessions" record as last loaded; none while it has none.
    std::optional<json::Value> session_record;
};

class ChatThread {
public:
    ChatThread() = default;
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
    Notifier& changes() { return m_changes; }
    void set_urgent() { m_urgent.store(true); }
    // Reads and clears the urgent mark.
    bool take_urgent() { return m_urgent.exchange(false); }

private:
    AsyncLock m_lock;
    ThreadState m_state;
    Notifier m_changes;
    std::atomic<bool> m_urgent{false};
};

using ThreadHandle = std::shared_ptr<ChatThread>;

// Waits for the thread's lock.
Task<ChatThread::Locked> lock_thread(ThreadHandle const& thread);
// A copy of the thread's id text (possibly empty), read under its lock.
Task<std::string> thread_field_text(ThreadHandle const& thread);
// Wakes every task waiting on the thread's change notification.
void notify_thread_watchers(ThreadHandle const& thread);

// The message's "cid" text; empty when missing or not a text.
std::string message_cid(ChatMessage const& message);
// The first message whose "cid" is a text equal to `cid` (one without a text "cid" matches only "").
ChatMessage* message_by_cid(std::vector<ChatMessage>& messages, std::string_view cid);
ChatMessage const* message_by_cid(std::vector<ChatMessage> const& messages, std::string_view cid);

// A new local message id: "h", the nanoseconds since the Unix epoch (0 before it), then the next
// value of a process-wide counter starting at 0, all in decimal.
std::string new_local_id();

// Unix milliseconds as ISO 8601 in UTC with three digits of milliseconds and a trailing "Z".
std::string iso_timestamp_ms(std::int64_t unix_ms);

// ---- Added for the relay: reading workspace time texts ----
// Unix milliseconds of a workspace time text: six fixed-position fields (year 0-3, month 5-6, day 8-9,
// hour 11-12, minute 14-15, second 17-18, each digits or a sign and digits), an optional "." fraction
// read as milliseconds, anything after ignored and the time taken as UTC; none for any other text.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);
// `iso_timestamp_ms` of the wall clock (0 before the Unix epoch).
std::string now_iso();

}  // namespace palvenor::agent
