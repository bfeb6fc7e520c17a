#pragma once
// Claiming a relayed chat's message or kickoff: whether the thread is this computer's, whether the
// workspace hands the kickoff to this device, whether the stored message is still free; then taking
// the waiting batch as one prompt, the message's settings (level, screen, folder) and the opening.
// Also the ownership test of the inbound handling.
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/chat.h"
#include "platform/json.h"

namespace palvenor::agent {

// Whether the chat's thread is this computer's to serve: for a first kickoff by its backend alone
// (the user's agents fetched once more when the backend names an unknown agent and the list is older
// than 4 s), otherwise by the relay's serving test.
Task<bool> inbound_thread_is_ours(HeldChatHandle chat, bool first_kickoff);

// Sets `relay_claim` to `claim`, a claim the workspace holds or reported, on the first thread message
// with the cid, as stored already (the thread's sync does not write it back); no match changes nothing.
Task<void> mark_local_claim(json::Value claim, HeldChatHandle chat, std::string cid);

// One claim of the chat at a time: decides whether this device takes the message (and the batch) and,
// when it does, stamps them, applies the message's settings, opens the session and runs the work.
// A stored message that nobody claimed gets this device's claim written into it; after the relay's
// settle period it is read again, and unless that claim still stands there (another computer's
// came later, or the read failed) the message is let go without a word. A claim whose write took
// longer than the settle period may have landed over another computer's that already went on: it is
// let go at once, with one log line.
// A read of the workspace that fails (or a claim that could not be written) takes nothing: the
// message waits and its handling runs again after the relay's retry delay, at most `claim_tries` times.
Task<void> claim_relay(ChatMessage message, std::optional<std::vector<ChatMessage>> batch, HeldChatHandle chat);
// The same in the order the relay queue's claim task passes them (the host's `claim_relay` option).
Task<void> claim_relay_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch);

// Applies a mode or level asked for from the workspace, first lowered to the owner's ceiling.
Task<std::expected<void, Error>> apply_relay_level_capped(HeldChatHandle chat, std::string mode_or_level);

}  // namespace palvenor::agent
