/*
 * Collects the live agent sessions of the running hosts into one list for the page. host_rows
 * starts a snapshot on a host's executor and waits for a limited time; the gate kept for that host
 * holds the last finished rows, which stand in when a snapshot is busy, late or failed. Hosts are
 * asked one after another, so their waits add up: three silent hosts can take three times
 * timings.wait.
 */
#include "tray/commands/sessions.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>

#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/host/live_sessions.h"
#include "helper/src/home/registries.h"
#include "tray/core/state.h"

namespace palvenor::tray {

namespace {

using Rows = std::vector<agent::LiveSessionRow>;

// One host's snapshots: whether one runs, and the rows of the last one that finished.
struct SnapshotGate {
    std::mutex lock;
    bool running = false;
    Rows last;
};

struct SnapshotGates {
    std::mutex lock;
    std::map<agent::LiveSessionHost const*, std::pair<std::weak_ptr<agent::LiveSessionHost>, std::shared_ptr<SnapshotGate>>>
        by_host;
};

// The map holds hosts weakly, so a gate does not keep an ended host alive. A new host can get the
// address of an ended one; expiry and the pointer comparison give it a gate of its own instead of
// the old rows.
std::shared_ptr<SnapshotGate> snapshot_gate(std::shared_ptr<agent::LiveSessionHost> const& live) {
    static SnapshotGates gates;
    std::lock_guard lock(gates.lock);
    std::erase_if(gates.by_host, [](auto const& entry) { return entry.second.first.expired(); });
    auto& entry = gates.by_host[live.get()];
    if (!entry.second || entry.first.lock() != live) entry = {live, std::make_shared<SnapshotGate>()};
    return entry.second;
}

// The host's rows: a fresh snapshot on the host's executor when none runs, waited for at most the
// limit; otherwise the last finished rows.
Task<Rows> host_rows(helper::AgentsHandle const& handle, json::Value status, SessionsTimings timings) {
    auto const gate = snapshot_gate(handle.live);
    {
        std::lock_guard lock(gate->lock);
        // Test and set share one lock, so two calls cannot both start a snapshot. Until a first
        // snapshot has finished, the rows given here are empty.
        if (gate->running) co_return gate->last;
        gate->running = true;
    }
    auto const latch = std::make_shared<agent::Latch>();
    auto const fresh = std::make_shared<std::optional<Rows>>();
    auto live = handle.live;
    auto snapshot = agent::sessions_snapshot_json(*live, std::move(status));
    // The handler shares ownership of what it uses because it may run after the caller has stopped
    // waiting; a late result still updates the gate for the next call.
    asio::co_spawn(handle.executor, std::move(snapshot),
                   [gate, latch, fresh, live](std::exception_ptr error, Rows rows) {
                       {
                           std::lock_guard lock(gate->lock);
                           if (!error) {
                               gate->last = rows;
                               *fresh = std::move(rows);
                           }
                           // Cleared after an error too, or later calls would get the old rows for
                           // as long as the host lives.
                           gate->running = false;
                       }
                       latch->set();
                   });
    (void)co_await latch->wait_until(agent::Clock::now() + timings.wait);
    // After a timeout the handler may still be about to write `fresh`, so it is read under the
    // same lock.
    std::lock_guard lock(gate->lock);
    co_return *fresh ? **fresh : gate->last;
}

}  // namespace

Task<std::vector<helper::AgentSessionRow>> agent_sessions_json(SessionsTimings timings) {
    std::vector<helper::AgentSessionRow> rows;
    for (auto const& [workspace, handle] : helper::list_agents_handles()) {
        if (!handle.live || !handle.executor) continue;
        json::Value status = handle.agents ? agent::agent_status(*handle.agents) : json::Value::object();
        for (auto& row : co_await host_rows(handle, std::move(status), timings)) {
            helper::AgentSessionRow out;
            static_cast<agent::LiveSessionRow&>(out) = std::move(row);
            out.workspace = workspace;
            out.workspace_id = handle.workspace_key;
            rows.push_back(std::move(out));
        }
    }
    co_return rows;
}

Task<PageAnswer> agent_sessions_command(App& app, PageArgs) {
    json::Value list = json::Value::array();
    for (auto const& row : co_await agent_sessions_json(app.state.periods.sessions)) list.push_back(helper::agent_session_row_to_value(row));
    co_return list;
}

}  // namespace palvenor::tray
