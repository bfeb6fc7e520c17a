#pragma once
// The host's heartbeat clock: once a period it asks for one relay heartbeat of every chat the host
// holds, one chat after the other. The heartbeat itself, its records and its back-off are the relay's;
// a request that finds a heartbeat of the chat running folds into it and returns at once.
#include <atomic>
#include <cstdint>
#include <memory>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

struct Host;

// One pass: a copy of the held chats (the list's lock released before any heartbeat), then one
// heartbeat request per chat, in list order.
Task<void> relay_heartbeat_round(std::shared_ptr<Host> host);

// The task body: the first pass at once, then one per period of the relay's heartbeat limits (late
// ones made up at once), each counted in `started` first when given; never returns by itself.
Task<void> relay_heartbeat_task(std::shared_ptr<Host> host, std::atomic<std::uint64_t>* started = nullptr);

}  // namespace palvenor::agent
