#pragma once
// Small operations on a held chat's thread that the relay shares: the thread record's backend and
// stamp, whether this device serves the thread now, opening and reloading it, and notices.
#include <string>
#include <utility>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/relay/chat.h"
#include "platform/json.h"

namespace palvenor::agent {

// The thread record's `backend` and `relay_seen` (each null when absent; both null without a record).
Task<std::pair<json::Value, json::Value>> thread_backend_and_seen(HeldChatHandle chat);
// Whether this device serves the thread now: the backend is ours and the thread is held here.
Task<bool> relay_serves_thread(HeldChatHandle chat);
// How the thread stands for this device: it serves it; it lets it be for another computer that may
// still answer (the thread is pinned to that computer, whose pin holds, and no claim of this
// computer's is the newest); or it is not this device's (the backend is not ours, or names another
// computer outright).
enum class ThreadHolding { Serves, PinnedElsewhere, NotOurs };
Task<ThreadHolding> relay_thread_holding(HeldChatHandle chat);
// Whether a thread's backend is this computer's, fetching the user's agents once more first when the
// backend names an agent and the cache is stale.
Task<bool> relay_thread_if_ours(Relay& relay, json::Value backend);
// Loads the chat's thread from the workspace once (later calls answer at once); true when it is loaded.
Task<bool> open_relayed_thread(HeldChatHandle chat);
// Reloads the thread from the workspace and re-applies its relay settings; a failed reload changes nothing.
Task<void> refresh_relayed_thread(HeldChatHandle chat);
// Appends {"role": "notice", "content": text} to the thread in memory (no cid) and has it stored.
// A notice in place of the run's answer (a failed set-up) names the person's messages the run
// answers; one before the answer names none, and answers nothing.
enum class InPlaceOfAnswer { No, Yes };
Task<void> append_thread_notice(std::string text, HeldChatHandle chat, InPlaceOfAnswer in_place = InPlaceOfAnswer::No);

// For a thread pinned to this device: relayed approvals that no agent request backs any more are
// marked "expired" and lose their `relay` key.
Task<void> expire_relayed_asks(HeldChatHandle chat);
// Finds the pushed message ("r_{record id}") in the thread, trying up to `tries` times with the
// relay's push pause between tries, and hands a user message on to be claimed; true when found.
Task<bool> take_pushed_message(HeldChatHandle chat, std::string record_id, int tries);
// How often the catch-up looks for a pushed message after reloading its thread before it gives it up.
inline constexpr int kPushTriesAfterReload = 12;
// Hands the kickoff's user message on to be claimed unless someone claimed it; true when it is there.
Task<bool> claim_relay_message(HeldChatHandle chat, std::string kickoff_push);
// The handling of a pushed kickoff message: open the thread, tidy its approvals, find the message,
// else reload the thread and look again for a while.
Task<void> relay_catch_up(HeldChatHandle chat, std::string record_id);

}  // namespace palvenor::agent
