#pragma once
// The relay's side of a held chat's thread: opening it from the workspace, reading its session record
// again, and telling whether a thread's backend is this computer's.
//
// Only what the opening of held chats uses is here so far, in its least form.
#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/relay_core/chat.h"
#include "helper/agent-host/src/relay_core/relay.h"
#include "platform/json.h"

namespace palvenor::agent {

// Opens or refreshes the chat's thread and session for the relay; true when the thread is open.
Task<bool> open_relayed_thread(HeldChatHandle chat);
// Reads the thread's session record again and re-applies its relay settings.
Task<void> refresh_relayed_thread(HeldChatHandle chat);
// Whether a thread's backend names one of this computer's agents.
Task<bool> relay_thread_if_ours(Relay& relay, json::Value backend);

}  // namespace palvenor::agent
