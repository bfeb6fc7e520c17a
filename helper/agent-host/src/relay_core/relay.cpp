/*
 * Builds the shared relay and status hub objects and keeps the relay's agent list: `relay_agents`
 * refills it when it is stale, and `cached_agents` hands out copies without ever fetching.
 */
#include "helper/agent-host/src/relay_core/relay.h"

namespace palvenor::agent {

StatusHubHandle status_hub_new(CapacityProvider snapshot) {
    auto hub = std::make_shared<StatusHub>();
    hub->snapshot = std::move(snapshot);
    return hub;
}

RelayHandle relay_new(std::string device, std::string machine, std::string user_id, std::string locale,
                      HostJobsHandle jobs, StatusHubHandle hub) {
    auto relay = std::make_shared<Relay>();
    relay->device = std::move(device);
    relay->machine = std::move(machine);
    relay->user_id = std::move(user_id);
    relay->locale = std::move(locale);
    relay->jobs = std::move(jobs);
    relay->hub = std::move(hub);
    return relay;
}

Task<void> relay_agents(Relay& relay) {
    bool stale = true;
    {
        std::lock_guard lock(relay.agents_mutex);
        // The lock covers this check alone and is let go before the fetch is awaited. A list
        // fetched 30 s ago is still fresh; one of 31 s is fetched again.
        stale = !relay.agents || Clock::now() - relay.agents->fetched_at > kRelayAgentsFresh;
    }
    if (!stale || !relay.jobs) co_return;
    auto fetched = co_await relay.jobs->user_agents();
    if (!fetched) co_return;
    std::lock_guard lock(relay.agents_mutex);
    // The age counts from the arrival of the answer, not from the request.
    relay.agents = RelayAgents{Clock::now(), std::move(*fetched)};
}

std::optional<std::vector<json::Value>> cached_agents(Relay const& relay) {
    std::lock_guard lock(relay.agents_mutex);
    if (!relay.agents) return std::nullopt;
    return relay.agents->agents;
}

}  // namespace palvenor::agent
