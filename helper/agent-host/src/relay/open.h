#pragma once
// Opening a relayed chat's session once a claim took its message, and running the message's turn under
// the kickoff's policy: a card's chat takes the kickoff's model, effort and lane and gives the kickoff
// back to the workspace when it cannot run it here; a plain chat takes an automation's model and
// effort and its board's repository. The kickoff's permission level becomes the brand's mode for the
// turn (stepping down to a mode the agent offers, never above the owner's ceiling) and the previous
// mode comes back afterwards.
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

// A card's chat: the kickoff's model and effort, its lane, the reopening (a busy lane defers the
// kickoff to the lane's queue; a failure hands it back), then the work.
Task<void> open_relayed_session(std::string prompt, HeldChatHandle chat, ChatMessage message);
// A plain chat: an automation's model and effort, the board's repository, the reopening, then the work.
Task<void> open_plain_chat(std::string prompt, HeldChatHandle chat, ChatMessage message);

// Runs the message's turn; a kickoff's or automation's limits and level apply while it runs. Gives the
// turn's flag (true: the turn failed and left nothing in the chat; the fallback answer is appended).
Task<bool> kickoff_with_policy(HeldChatHandle chat, std::string prompt, ChatMessage message);

// Remembers the kickoff as given back and asks the workspace to defer it with the reason.
Task<void> hand_back_kickoff(HeldChatHandle chat, std::string cid, std::string kickoff_id, std::string reason);

// The reason a kickoff is given back with when its session would not open.
std::string hand_back_reason(std::string const& setup_code);

}  // namespace palvenor::agent
