#pragma once
// Adopting a stored thread: which "ai_chat_sessions" record of the chat the thread continues, and
// the merge of its stored messages with those in memory (a message changed here or holding an open
// question stays, one changed only in the workspace is taken, one never stored is kept after the
// stored ones). The thread is ready for the chat sync afterwards, whatever was found.
#include "helper/agent-host/src/chat/thread/records.h"
#include "helper/agent-host/src/chat/thread/store.h"

namespace palvenor::agent {

// A thread keeps at most this many messages after adopting (the newest).
inline constexpr std::size_t kAdoptedMessagesKept = 200;

// Waits for the thread's sync lock, adopts for `user`, releases the lock and signals the thread.
// A failure is the first failed workspace call's; the thread is then not ready.
Task<RecordsResult<void>> adopt_thread(ThreadHandle thread, std::string user);
// The same steps for a caller that already holds the sync lock: neither lock nor signal.
Task<RecordsResult<void>> adopt_thread_holding_sync(ThreadHandle thread, std::string user);

// A stored message record as a chat message (without a "cid": the caller sets it).
ChatMessage message_from_record(json::Value const& record);
// A message record's "seq" when it is a non-negative integer, else 0.
std::uint64_t record_seq(json::Value const& record);

}  // namespace palvenor::agent
