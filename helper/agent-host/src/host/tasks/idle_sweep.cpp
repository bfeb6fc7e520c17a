/*
 * Frees idle resources in four awaited steps: lanes, idle sessions, sessions over the cap,
 * adapters. The steps on the adapter table have two halves: under `adapter_lock` they choose and
 * detach, and after the lock is gone they await the slow close or stop. Each of them reads the
 * table afresh, because it may have changed while the lock was free.
 */
#include "helper/agent-host/src/host/tasks/idle_sweep.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/setup/lanes/warm.h"

namespace palvenor::agent {
namespace {

// A session taken off its adapter under the table lock, to be closed there after the lock is gone.
struct Detached {
    AgentSpec spec;
    std::string acp_session_id;
    std::uint64_t generation = 0;
};

// Detaches the session (caller holds the table lock); none when the table no longer has it.
std::optional<Detached> detach_session(AdapterTable& table, std::string const& id) {
    auto it = table.sessions.find(id);
    if (it == table.sessions.end()) return std::nullopt;
    // The entry stays in the table and only its generation is taken: an entry with generation 7
    // gives a value carrying 7 and is left with 0. The spec and session id are copied, so the
    // close needs no table access.
    return Detached{it->second.spec, it->second.acp_session_id, std::exchange(it->second.adapter_generation, 0)};
}

// Takes the list by value so that the specs and ids live in this frame across the waits; the
// sessions are closed one after the other.
Task<void> close_detached(AgentState& agent, std::vector<Detached> detached) {
    for (auto& d : detached) co_await close_agent_session(agent, d.spec, d.acp_session_id, d.generation);
}

Task<void> park_idle(AgentState& agent, IdleSweepLimits const& limits) {
    std::vector<Detached> detached;
    {
        auto guard = co_await agent.adapter_lock.lock();
        std::vector<IdleEntry> entries;
        for (auto const& s : sessions_matching(agent.adapter_table, std::nullopt))
            entries.push_back({s.id, std::chrono::duration_cast<std::chrono::nanoseconds>(s.idle), s.in_use});
        // Idle times and limit are both brought to nanoseconds, so they compare in one unit.
        for (auto const& id : idle_entries(entries, std::chrono::duration_cast<std::chrono::nanoseconds>(limits.session_idle))) {
            host_log(fmt::format("[palvenor agent] parking the idle session {}", id));
            if (auto d = detach_session(agent.adapter_table, id)) detached.push_back(std::move(*d));
        }
    }
    co_await close_detached(agent, std::move(detached));
}

Task<void> park_over_cap(AgentState& agent, IdleSweepLimits const& limits) {
    std::vector<Detached> detached;
    {
        auto guard = co_await agent.adapter_lock.lock();
        // A new snapshot, as the lock was free while `park_idle` closed its sessions and their use
        // may have changed since.
        auto const live = sessions_matching(agent.adapter_table, std::nullopt);
        for (auto const& id : sessions_over_cap(live, limits.idle_live_cap)) {
            host_log(fmt::format("[palvenor agent] {} idle sessions live, parking the longest-idle one ({})",
                                 limits.idle_live_cap, id));
            if (auto d = detach_session(agent.adapter_table, id)) detached.push_back(std::move(*d));
        }
    }
    co_await close_detached(agent, std::move(detached));
}

Task<void> close_idle_adapters(AgentState& agent, IdleSweepLimits const& limits) {
    std::vector<AdapterHandle> removed;
    {
        auto guard = co_await agent.adapter_lock.lock();
        auto& t = agent.adapter_table;
        auto const order = eviction_order(resident_adapters(t), adapter_key_if_closable(t), std::nullopt, limits.adapter_idle);
        for (auto const& key : order) {
            // `extract` takes the entry out without destroying its handle, which moves to
            // `removed` and keeps the adapter alive until it is stopped below. A key no longer
            // present gives an empty node and is skipped.
            auto node = t.adapters.extract(key);
            if (!node.empty()) removed.push_back(std::move(node.mapped()));
        }
    }
    for (auto& adapter : removed) {
        // Logged before the stop, since the handle is moved away in the next call.
        host_log(fmt::format("[palvenor agent] closing the idle {} adapter", adapter->spec.brand));
        co_await stop_adapter_process(agent, std::move(adapter));
    }
}

}  // namespace

Task<void> sweep_once(HostState& host, AgentState& agent, IdleSweepLimits const& limits) {
    co_await retire_idle_lanes(host, limits.lane_idle);
    co_await park_idle(agent, limits);
    // Both parking steps finish their closes before adapters are chosen, so this sweep removes no
    // adapter while its own session closes are still under way.
    co_await park_over_cap(agent, limits);
    co_await close_idle_adapters(agent, limits);
}

Task<void> sweep_idle_sessions(HostStateHandle host, AgentStateHandle agent, IdleSweepLimits limits) {
    Ticker ticker(limits.period);
    co_await ticker.tick();  // the first tick comes at once: the first sweep waits one period
    for (;;) {
        co_await ticker.tick();
        // Awaited inside the loop, so two sweeps of this task never overlap.
        co_await sweep_once(*host, *agent, limits);
    }
}

}  // namespace palvenor::agent
