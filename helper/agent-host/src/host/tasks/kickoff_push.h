#pragma once
// Kickoff pushes: a person's message in a thread that no held chat holds yet. The push decides
// whether this computer takes the thread (a person's message, a backend that names one of this
// computer's agents, and no pin to another computer seen lately unless the kickoff was pushed
// explicitly), then opens the card's or the plain chat and lets the relay catch up with it. It
// writes and logs nothing; every refusal or failure just ends it.
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/start.h"
#include "platform/json.h"

namespace palvenor::agent {

// The task body the dispatcher starts with a copy of the `ai_chat_messages` record. The thread's
// session record id stays in the host's opening set for the whole run, so one session is pushed or
// opened once at a time; it starts nothing once the host stops.
Task<void> handle_kickoff_push(HostHandlePtr host, json::Value message);

// The push's decision and opening, for a copy of the person's message record: the held chat of its
// thread, opened (its thread loaded), when this computer takes the thread; none when it does not, a
// read fails or the host has stopped. The opening set is the caller's.
Task<HeldChatHandle> open_chat_of_message(HostHandlePtr host, json::Value message);

// Starts `handle_kickoff_push` on the host's runtime, not waited for (the dispatcher's hook).
void spawn_kickoff_push(HostHandlePtr host, json::Value message);

}  // namespace palvenor::agent
