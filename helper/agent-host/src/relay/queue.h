#pragma once
// The relay queue of a chat: the claim task around one claim, the stamping of the messages a claim
// took, and the next batch of waiting messages when a claim ends; and two preparations of a claimed
// turn: the fresh-context notice after a reopened agent replayed the chat, and the staging of files
// a message attaches as context.
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

enum class Placement { No, Yes };   // a message steered into a running turn is marked "placed"
enum class ImagesOnly { No, Yes };  // stage only the images among the attached files

// Runs the claim of the message (and the batch) to its end, then takes the cid out of the claims
// that run and out of the hub's in-flight set.
Task<void> claim_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                      std::string cid);
// A claim of a message by the relay's computer made now, by the relay's clock: {"device", "at"}.
json::Value relay_claim_now(Relay const& relay);
// Stamps the thread's copies of the messages with `claim` (none: a claim by this device made now),
// removing `queued` and `relay_context` and marking them "placed" when asked; moves their cids from
// waiting to claimed, wakes the thread's sync and asks for a relay-state publication.
Task<void> claim_queued_messages(std::vector<ChatMessage> batch, HeldChatHandle chat, Placement placement,
                                 std::optional<json::Value> claim = std::nullopt);
// Starts the inbound handling of the next batch of waiting messages that no claim holds; none: nothing.
Task<void> run_next_batch(HeldChatHandle chat);
// After a session opened anew that replayed earlier turns, tells the chat that the agent started
// from a summary, unless it says so already; never for a kickoff.
Task<void> note_fresh_context(HeldChatHandle chat, ChatMessage message, bool opened_anew);
// Stages the message's attached files (only the images when asked) into the session's working
// folder, writing `staged_path` (or, for a failed image, `stage_error`) into the message in place.
Task<void> stage_context_files(HeldChatHandle chat, ChatMessage& message, ImagesOnly images_only);

}  // namespace palvenor::agent
