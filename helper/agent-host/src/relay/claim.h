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
// The judgement of the thread's stored page gives the batch: every message of the thread that waits,
// with this one; none while another computer's claim on one of them binds. Every stored message of
// the batch gets this device's claim written into it; after the relay's settle period each is read
// again: this device's claim on all of them means it goes on, however long the writes took; another
// computer's claim on any means it lets them all go without a word. While the outcome is not known (a
// read or a write failed) the messages wait here, and the handling runs again after the relay's retry
// delay (never sooner than the settle period), at most `claim_tries` times; a message let go with this
// device's claim possibly standing has that claim taken back out of the record.
Task<void> claim_relay(ChatMessage message, std::optional<std::vector<ChatMessage>> batch, HeldChatHandle chat);
// The same in the order the relay queue's claim task passes them (the host's `claim_relay` option).
Task<void> claim_relay_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch);

// Once the session of a claim run is open, just before its prompt: the judgement is asked once more
// over the thread's stored page. Another computer's claim on one of the messages taken (its slower
// write landed after this one's read-back) means this computer lets them all go: the thread's copy
// shows that claim, its own claims on the others are taken back, and none. The messages the page now
// shows answered are kept out: the prompt of the others (none when none is left). Otherwise (also
// when nothing is to be asked, or the read fails) the prompt as it was.
Task<std::optional<std::string>> prompt_still_due(HeldChatHandle chat, std::string prompt);

// The messages no longer wait here: a claim this computer wrote into one of them on a claim's earlier
// try and left to settle is taken back out of its stored record (a claim this computer may hold does
// not keep the message from another computer, or from the thread's pin).
Task<void> let_messages_go(HeldChatHandle chat, std::vector<std::string> cids);

// This computer's own claims from a run that ended, on messages another computer's claim or the
// thread's pin keeps from it, are taken back out of their stored records (by stored id; the thread's
// copies of them lose the claim too when the chat is held): left there, they would keep the messages
// from that computer as its claim keeps them from this one.
Task<void> take_back_lapsed_claims(Relay& relay, HeldChatHandle chat, std::vector<std::string> stored_ids);

// Puts the stored message of the thread's message `cid` on the relay's watch (see `Relay::watch_message`);
// a message not stored yet is not watched. True when it is watched.
Task<bool> watch_message_of(HeldChatHandle chat, std::string cid);

// One try at taking this computer's claim out of the stored message `stored_id`: read, and when its
// claim names this device, `extra` written again without it (the record's `device`, its writer, left
// as it is). Done also when the message is gone or its claim is not this device's; the failed request
// otherwise.
Task<std::expected<void, PbError>> take_stored_claim_back(Relay& relay, std::string stored_id);

// Notes the claims of other computers that the thread's copies of the person's messages carry, and
// those computers' presence, among what this computer saw (the stamps' standing counts from the
// first sight by any path: this one, a claim, a catch-up pass).
Task<void> note_thread_claims(HeldChatHandle chat);

// Applies a mode or level asked for from the workspace, first lowered to the owner's ceiling.
Task<std::expected<void, Error>> apply_relay_level_capped(HeldChatHandle chat, std::string mode_or_level);

}  // namespace palvenor::agent
