#pragma once
// The relay: what all relay work needs about this computer and its user (device id, machine name,
// user id, language), the host's record jobs, the status hub that admits kickoffs against the
// computer's capacity, and the cache of the user's agents.
//
// Only what the host's start and the opening of held chats use is here so far.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/host/jobs.h"
#include "platform/json.h"

namespace palvenor::agent {

// How many agent tasks this computer may run, runs, and runs for the helper's other workspaces.
struct CapacityReport {
    double capacity = 0;
    double running = 0;
    double other_running = 0;
    bool operator==(CapacityReport const&) const = default;
};
using CapacityProvider = std::function<Task<CapacityReport>()>;

struct StatusHub {
    CapacityProvider snapshot;
    AsyncLock relay_lock;
    std::mutex in_flight_mutex;
    std::set<std::string> in_flight;
};
using StatusHubHandle = std::shared_ptr<StatusHub>;

StatusHubHandle status_hub_new(CapacityProvider snapshot);

struct RelayAgents {
    Clock::time_point fetched_at;
    std::vector<json::Value> agents;
};

class Relay {
public:
    std::string device;
    std::string machine;
    std::string user_id;
    std::string locale;
    HostJobsHandle jobs;
    StatusHubHandle hub;

    mutable std::mutex agents_mutex;  // held only for a copy or a replacement
    std::optional<RelayAgents> agents;
};
using RelayHandle = std::shared_ptr<Relay>;

RelayHandle relay_new(std::string device, std::string machine, std::string user_id, std::string locale,
                      HostJobsHandle jobs, StatusHubHandle hub);

// The agent list is stale when there is none or it is older than this (exactly this is fresh).
inline constexpr Clock::duration kRelayAgentsFresh = std::chrono::seconds(30);

// Fetches the user's agents when the list is stale; a failed fetch keeps what there was.
Task<void> relay_agents(Relay& relay);
// A copy of the cached list; none before the first successful fetch.
std::optional<std::vector<json::Value>> cached_agents(Relay const& relay);

}  // namespace palvenor::agent
