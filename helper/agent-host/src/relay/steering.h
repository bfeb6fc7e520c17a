#pragma once
// Folding a message a person wrote while the agent works into the running turn: as the answer to the
// agent's open free-text question, as a redirect past its open questions, or as a steering note.
#include <string_view>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

// The frames around the person's trimmed text ("{}").
inline constexpr std::string_view kSteeringFrame =
    "<steer>\nThe person you are working with added this while you work. Fold it into the task you are on. "
    "Do not start over, and do not treat it as a new task.\n</steer>\n\n{}";
inline constexpr std::string_view kRedirectFrame =
    "<redirect>\nThe person wrote this instead of answering your questions. They did not skip them: do what it "
    "says, then ask again what is still open, unless it tells you to stop asking.\n</redirect>\n\n{}";

// True when the message landed in the running turn; false leaves it to be queued or claimed.
Task<bool> steer_into_turn(TurnHandle turn, ChatMessage message);

}  // namespace palvenor::agent
