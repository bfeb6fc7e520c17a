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

Task<void> relay_heartbeat_task(std::shared_ptr<Host> host) {
    Ticker ticker(host->relay->options.heartbeat.period);
    for (;;) {
        co_await ticker.tick();
        co_await relay_heartbeat_round(host);
    }
}

}  // namespace palvenor::agent
