#pragma once
// The relay's heartbeat: for each chat this computer serves, its thread record's liveness stamp,
// backend and relay state, written when they changed (or every 25 s), with back-off after failures
// and a slow pace for threads the workspace no longer has.
#include <chrono>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

// Periods of the heartbeat, with their defaults; tests shorten them.
struct HeartbeatLimits {
    std::chrono::milliseconds period{25'000};  // the host's heartbeat task
    std::chrono::milliseconds quiet{20'000};   // no stamp-only write this soon after a write
    std::chrono::milliseconds retry_unit{1'000};  // one second of the retry delays
};

// One coalesced request for heartbeats of the chat: a request that arrives while a heartbeat of the
// chat runs makes that side run one more; heartbeats of one chat never overlap.
Task<void> publish_relay_state(HeldChatHandle chat);
// One heartbeat of the chat (only publish_relay_state runs it).
Task<void> relay_heartbeat(HeldChatHandle chat);
// One tick of the host's heartbeat task: publish_relay_state for each chat, in order, one after the other.
Task<void> relay_heartbeat_pass(std::vector<HeldChatHandle> chats);
// Whether two JSON values are equal, objects compared by their keys in any order.
bool same_json(json::Value const& a, json::Value const& b);

}  // namespace palvenor::agent
