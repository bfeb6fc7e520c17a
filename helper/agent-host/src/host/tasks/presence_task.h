#pragma once
// Presence publishing: once a period it takes the overview of this computer's coding tools, keeps the
// brands' model lists current (live sessions, then background fetches), builds this computer's
// presence entry and has the publisher write it when it changed or grew old. A successful write after
// a long gap starts the immediate look for unclaimed kickoffs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/host/tasks/model_fetch.h"
#include "helper/agent-host/src/presence.h"
#include "helper/agent-host/src/setup/state.h"
#include "platform/json.h"

namespace palvenor::agent {

struct PresenceTaskLimits {
    Clock::duration period = std::chrono::seconds(10);
    ModelFetchLimits models{};
    // The monotonic clock the fetch starts are timed with; tests put their own in.
    std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
};

// What the task is given, in the host start's order, and the two calls it makes beside them.
struct PresenceTaskParts {
    AgentStateHandle agent;
    std::shared_ptr<HelperServices> context;
    HostStateHandle host_state;
    std::shared_ptr<PresencePublisher> publisher;
    // The tick's tool overview; empty: `tool_overview` of the setup module.
    std::function<Task<json::Value>()> tool_overview;
    // Starts the immediate unclaimed-kickoff poll on a task of its own, not waited for; empty: none.
    std::function<void()> poll_kickoffs_now;
};

// One tick: overview, the models steps, the entry published; true when the publisher asked for the
// kickoff poll (which has then been started).
Task<bool> presence_round(PresenceTaskParts const& parts, ModelTables& tables, PresenceTaskLimits const& limits);

// The task body: the first tick at once, then one per period (late ones made up at once); never
// returns by itself. Each tick is counted in `started` first when given.
Task<void> publish_presence(PresenceTaskParts parts, PresenceTaskLimits limits = {},
                            std::atomic<std::uint64_t>* started = nullptr);

}  // namespace palvenor::agent
