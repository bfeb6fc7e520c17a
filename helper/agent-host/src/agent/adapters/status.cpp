/*
 * Builds the status document from the adapter table and empties that table when everything is to
 * stop. A status call only tries the table lock: if it gets it, it removes dead adapters, builds a
 * fresh document and saves it as the last status; if not, it answers with a copy of the saved one.
 * Stopping works in two steps, taking the adapters out under the lock and ending their processes
 * after it is released, so a slow process does not hold up other users of the table.
 */
#include "helper/agent-host/src/agent/adapters/status.h"

#include <algorithm>

#include <asio/post.hpp>

#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "platform/text.h"

namespace palvenor::agent {

json::Value session_status_item(std::string const& id, AdapterSession const& s) {
    json::Value row = json::Value::object();
    row["id"] = id;
    row["cwd"] = text::decode_utf8_lossy(s.cwd.string());
    row["modes"] = s.modes;
    row["models"] = s.models;
    row["brand"] = s.spec.brand;
    row["model"] = s.spec.model;
    row["effort"] = s.spec.effort;
    row["busy"] = s.busy;
    row["lane"] = s.held;
    return row;
}

// Sessions are matched by their whole spec, so two adapters of one brand with different models
// count separately. With three sessions of this spec, one of them busy, the row shows 3 sessions
// and 1 running.
json::Value runtime_status_item(AgentSpec const& key, ResidentAdapter const& adapter,
                                std::map<std::string, AdapterSession> const& sessions) {
    json::Value row = json::Value::object();
    row["brand"] = key.brand;
    row["model"] = key.model;
    row["effort"] = key.effort;
    std::uint64_t count = 0, running = 0;
    for (auto const& [id, s] : sessions)
        if (s.spec == key) {
            ++count;
            if (s.busy) ++running;
        }
    row["sessions"] = count;
    row["running"] = running;
    row["agent_info"] = json::member_or_null(adapter.init_result, "agentInfo");
    return row;
}

json::Value agent_status(AgentState& state) {
    // A start or stop may hold this lock, and a status request must not queue behind it.
    auto guard = state.adapter_lock.try_lock();
    if (!guard) {
        json::Value cached;
        {
            std::lock_guard lock(state.status_mutex);
            cached = state.last_status;
        }
        // Only the copy is marked; the saved document keeps its own content for the next caller.
        cached["busy"] = true;
        return cached;
    }
    auto& t = state.adapter_table;
    auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(state.limits.stop_wait);
    for (auto it = t.adapters.begin(); it != t.adapters.end();) {
        // An ended connection does not prove that the process is gone, hence the kill below as
        // well as the removal.
        if (rpc_alive(*it->second->conn)) {
            ++it;
            continue;
        }
        // Dropped without waiting here; its group is ended on the blocking pool.
        asio::post(state.pool, [a = it->second, limit] {
            // A reaped process is skipped because the system may have given its number to another
            // one.
            if (!a->process.reaped() && a->process.pid() > 0) {
                a->process.kill_group(9);
                a->process.wait_for(limit);
            }
        });
        it = t.adapters.erase(it);
    }
    json::Value sessions = json::Value::array();
    std::uint64_t busy = 0;
    for (auto const& [id, s] : t.sessions) {
        sessions.push_back(session_status_item(id, s));
        if (s.busy) ++busy;
    }
    std::vector<json::Value> runtimes;
    for (auto const& [key, adapter] : t.adapters) runtimes.push_back(runtime_status_item(key, *adapter, t.sessions));
    std::stable_sort(runtimes.begin(), runtimes.end(), by_brand_then_model);
    json::Value out = json::Value::object();
    // A brand that does not parse is shown as "claude", so the field is filled in either case.
    out["brand"] = parse_brand(t.current_spec.brand).value_or("claude");
    out["running"] = !t.adapters.empty();
    out["sessions"] = std::move(sessions);
    out["runtimes"] = json::Value(std::move(runtimes));
    out["mcp_server"] = "palvenor-session";
    out["config"] = {{"model", t.current_spec.model}, {"effort", t.current_spec.effort}};
    // This counts busy sessions, whereas the top-level "running" tells whether an adapter is
    // resident.
    out["capacity"] = {{"running", busy}};
    AdapterHandle described = resident_adapter(t, t.current_spec);
    // When the current spec has no adapter, the first one in spec order is described. With no
    // adapter at all, the descriptive members and "last_stderr" are absent from the document.
    if (!described && !t.adapters.empty()) described = t.adapters.begin()->second;
    if (described) {
        out["agent_info"] = json::member_or_null(described->init_result, "agentInfo");
        out["auth_methods"] = json::member_or_null(described->init_result, "authMethods");
        out["capabilities"] = json::member_or_null(described->init_result, "agentCapabilities");
        json::Value lines = json::Value::array();
        {
            // The lines have a mutex of their own, which the table lock does not replace.
            std::lock_guard lock(described->last_stderr->mutex);
            for (auto const& l : described->last_stderr->lines) lines.push_back(l);
        }
        out["last_stderr"] = std::move(lines);
    }
    json::Value permissions = json::Value::array(), questions = json::Value::array();
    for (auto const& [key, adapter] : t.adapters) {
        for (auto& id : pending_permissions(*adapter->conn)) permissions.push_back(std::move(id));
    }
    for (auto const& [key, adapter] : t.adapters) {
        for (auto& id : pending_elicitations(*adapter->conn)) questions.push_back(std::move(id));
    }
    out["pending_permissions"] = std::move(permissions);
    out["pending_elicitations"] = std::move(questions);
    {
        // Saved while the table lock is still held, so an older snapshot cannot overwrite a newer
        // one.
        std::lock_guard lock(state.status_mutex);
        state.last_status = out;
    }
    return out;
}

std::vector<AdapterHandle> take_all_adapters(AgentState& state) {
    std::vector<AdapterHandle> adapters;
    auto& t = state.adapter_table;
    // A start compares this number with the one it noted when it reserved its key, and gives up
    // its new adapter if they differ.
    state.stop_epoch.fetch_add(1);
    for (auto& [key, slot] : t.starting) {
        // Set before the wake, so that a start woken by it already sees the cancellation. The
        // reservations are left in the table; each start removes its own when it ends.
        slot->cancelled.store(true);
        slot->wake->set();
    }
    for (auto& [key, adapter] : t.adapters) adapters.push_back(std::move(adapter));
    t.adapters.clear();
    t.sessions.clear();
    std::lock_guard lock(state.aliases_mutex);
    state.session_aliases.clear();
    return adapters;
}

Task<void> stop_all_adapters(AgentState& state) {
    std::vector<AdapterHandle> adapters;
    {
        // The guard's scope ends before the first stop, leaving the table usable, though already
        // empty, while the processes are ended one after another.
        auto guard = co_await state.adapter_lock.lock();
        adapters = take_all_adapters(state);
    }
    for (auto& adapter : adapters) co_await stop_adapter_process(state, std::move(adapter));
}

}  // namespace palvenor::agent
