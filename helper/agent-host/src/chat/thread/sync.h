#pragma once
// The chat sync: one background task per chat thread that mirrors the thread into its
// "ai_chat_sessions" record and one "ai_chat_messages" record per message, in as few writes as it
// can (deletions first, then creates and updates, one batch for two or more, the title last), within
// one budget of record creations for the whole agent host, through failures and conflicts.
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "helper/agent-host/src/chat/thread/records.h"
#include "helper/agent-host/src/chat/thread/store.h"

namespace palvenor::agent {

// At most `limit` record creations in any `window`, counted over every thread of the host.
class CreateBudget {
public:
    explicit CreateBudget(Clock::duration window = std::chrono::milliseconds(5200), std::size_t limit = 15) : m_window(window), m_limit(limit) {}
    void record_creates(std::size_t count);
    std::size_t creates_left();

private:
    std::mutex m_mutex;
    std::deque<Clock::time_point> m_created;
    Clock::duration const m_window;
    std::size_t const m_limit;
};

// The sync's periods, with their defaults.
struct SyncLimits {
    Clock::duration settle = std::chrono::milliseconds(500);          // after a notification, before the first pass
    Clock::duration held_back_wait = std::chrono::milliseconds(5200);  // after a pass whose creations were held back
    Clock::duration busy_wait = std::chrono::milliseconds(500);       // after finding the sync lock taken
    std::array<Clock::duration, 6> failure_delays{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};  // 1, 2, ... then the last
    std::uint32_t give_up_after = 13;        // failed passes in a row
    Clock::duration full_write_every = std::chrono::seconds(30);  // a streaming message's full form
    Clock::duration flush_full_write_after = std::chrono::seconds(15);  // the same when the turn asked for a flush
    // How long an update that got no answer may still land at the workspace: after it, the message is
    // written once more as it then is.
    Clock::duration late_write_window = std::chrono::seconds(30);
};

// The task body started for every thread: ends once the thread is gone.
Task<void> chat_sync_task(std::shared_ptr<ChangeSignal> changed, std::weak_ptr<ChatThread> thread,
                          SyncLimits limits = {});

// One pass; the caller holds the thread's sync lock. True when creations were held back.
Task<RecordsResult<bool>> sync_chat_session(ThreadHandle thread, SyncLimits limits = {});

json::Value message_create_body(std::string const& session_id, std::string const& device, json::Value stored,
                                std::uint64_t seq);
json::Value message_update_body(std::string const& device, json::Value stored);
// The fields of another writer's message (a person's, or another computer's) that the relay of this
// computer writes: in its `extra`, the claim and the queue's marks, and in each attached context
// entry the staging's path or error.
inline constexpr std::array<char const*, 5> kRelayMessageFields{"relay_claim", "when_busy", "queued", "placement",
                                                                "relay_context"};
inline constexpr std::array<char const*, 2> kRelayContextFields{"staged_path", "stage_error"};
// The update of a message another writer made: `extra` alone, as the workspace holds it now
// (`current`, read just before the write), with those of the relay's fields that this computer
// changed since it last read or wrote the record (`held`) taken from `stored`, the new stored form;
// nothing when it changed none of them or they read so already. A claim is written only where the
// record holds none or one of this computer's (`device`): another computer's claim is never written
// over or taken out by it. Never the record's `device`, content or other fields.
std::optional<json::Value> others_update_body(json::Value const& held, json::Value const& stored,
                                              json::Value const& current, std::string_view device);

// Whether a failure is the workspace's account of a field that must be unique.
bool is_unique_conflict(PbError const& error);

}  // namespace palvenor::agent
