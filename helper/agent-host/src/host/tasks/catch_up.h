#pragma once
// The missed-message catch-up: the realtime feed can miss messages (while it reconnects, say, or
// while no run was there to hear them), so a pass now and then reads the user's lately active threads
// that this computer serves and their recent messages, and offers every person's message that still
// waits for this computer, and that no pass offered lately, to the chat of its thread, the messages
// of one thread together. One pass runs at a time per host; a pass that finds another running ends
// at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/relay/rules.h"
#include "platform/json.h"

namespace palvenor::agent {

inline constexpr std::int64_t kCatchUpWindowMs = kLookBackMs;  // how far back a fresh pass looks
inline constexpr std::int64_t kCatchUpOverlapMs = 20'000;   // a pass overlaps the previous one by this
inline constexpr std::int64_t kCatchUpSeenMs = 320'000;     // how long a handed-on message is remembered

struct CatchUpLimits {
    Clock::duration period = std::chrono::seconds(8);
};

// One pass. `reconnected`: the pass that follows a (re)connection of the feed, which looks back the
// whole window; when another pass runs it ends at once and makes the next periodic pass do so. The
// first pass after the start that reads the threads also takes again the messages this computer had
// taken before the start and left without a reply (`claimed_without_reply`); every pass takes again
// a claim that no longer binds (its computer can no longer answer, or this computer's own, old and
// answered by nothing here): it lets go of their claims first.
// Never fails: failed reads are logged and the pass goes on or ends.
Task<void> catch_up_missed_messages(HostHandlePtr host, bool reconnected);

// A pass's offer of the messages it found waiting in one thread (in the thread's order) to the chat
// that holds the thread, opened first as a kickoff push opens it when none does (none is opened when
// the thread is not this computer's to take; a chat opened so has its stale relayed asks expired).
// The offer waits for a load of the thread under way, takes in each message the thread does not hold
// yet and frees the thread's copy of a taken-back one from its claim; a message this computer claims,
// or whose copy carries a claim, is left as it is. The others wait for a claim, and those that wait
// together are claimed as one prompt, as the relay queue takes the messages that waited while the
// agent worked.
Task<void> offer_waiting_messages(HostHandlePtr host, std::string thread_id, std::vector<WaitingMessage> messages);

// The host's long-lived task: a pass every period, the first one period after the start (the host's
// `task_parts.catch_up_round` in place of the pass when set), each counted in `started` first when
// given.
Task<void> catch_up_task(HostHandlePtr host, CatchUpLimits limits = {}, std::atomic<std::uint64_t>* started = nullptr);

// Started by the realtime drain on every Connected marker, not waited for: polls the unclaimed
// kickoffs at once, then runs one reconnection pass.
Task<void> reconnect_catch_up(HostHandlePtr host);

// Starts `reconnect_catch_up` on the host's runtime, not waited for (the dispatcher's hook).
void spawn_reconnect_catch_up(HostHandlePtr host);

}  // namespace palvenor::agent
