#pragma once
// A person's message in a relayed chat, as every computer that holds the chat hears of it: when the
// thread is this computer's, a busy agent takes it steered into the running turn or marks it as a
// queued follow-up; an idle one races the person's other computers for it (the preferred device first,
// every other one waiting its place in the device order), admits a kickoff against the computer's
// capacity, and hands the message to a claim.
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

// The handling of one delivered message (and the batch the relay queue took with it).
Task<void> handle_inbound_message(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch);

// The computer's capacity for one more kickoff: under the hub's lock, admitted (the cid joins the
// in-flight set) unless a limit is set and the other workspaces' tasks plus the larger of the running
// and in-flight counts reach it.
Task<bool> admit_kickoff(HeldChat const& chat, std::string cid);

}  // namespace palvenor::agent
