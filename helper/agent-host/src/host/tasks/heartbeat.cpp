/*
 * Drives the relay's heartbeats from the host: the task hands `run_periodic` a round that takes
 * the held chats and passes them on.
 */
#include "helper/agent-host/src/host/tasks/heartbeat.h"

#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/relay/heartbeat.h"

namespace palvenor::agent {

Task<void> relay_heartbeat_round(std::shared_ptr<Host> host) {
    co_await pass_through_executor();  // a void task that could end before its first wait
    auto chats = co_await held_chats(host->held);
    co_await relay_heartbeat_pass(std::move(chats));
}

Task<void> relay_heartbeat_task(std::shared_ptr<Host> host, std::atomic<std::uint64_t>* started) {
    auto const period = host->relay->options.heartbeat.period;
    // The closure shares ownership of the host, so the host lives as long as a round can still be
    // started.
    std::function<Task<void>()> round = [host] { return relay_heartbeat_round(host); };
    co_await run_periodic(period, FirstRound::AtOnce, std::move(round), started);
}

}  // namespace palvenor::agent
