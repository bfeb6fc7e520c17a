/*
 * Starts adapters and keeps at most one resident per spec. A start reserves its key under the
 * table lock, releases the lock for the slow work, then takes it again to publish the adapter or
 * the error; callers wanting the same key wait on the reservation and look again. Before
 * reserving, it makes room by closing idle adapters in the order eviction_order gives. The ensure
 * functions on top choose and normalise a spec, make it current and return the adapter's
 * initialize result. Because the table can change whenever the lock is released, each step after a
 * wait looks its entries up afresh.
 */
#include "helper/agent-host/src/agent/adapters/table.h"

#include <algorithm>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/scratch.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"

namespace palvenor::agent {
namespace {

// Sets a start's outcome when the start ends in any way, so its waiters never hang.
struct FinishStart {
    std::shared_ptr<StartSlot> slot;
    // Runs also when the coroutine is destroyed or leaves by an exception. The error goes in
    // before the latch is set, because waiters read it as soon as they wake.
    ~FinishStart() {
        if (!slot->done.is_set()) {
            if (!slot->error) slot->error = Error{"the agent adapter start was abandoned"};
            slot->done.set();
        }
    }
};

// Lets the caller go on while the process ends, even with the table lock held. The state and the
// adapter are passed as arguments, not captured, so they live in the coroutine's own frame after
// the lambda object is gone.
void stop_detached(AgentState& state, AdapterHandle adapter, asio::any_io_executor ex) {
    start_detached(ex, "adapter stop",
                   [](AgentStateHandle s, AdapterHandle a) -> Task<void> { co_await stop_adapter_process(*s, a); }(
                       state.shared_from_this(), std::move(adapter)));
}

}  // namespace

AdapterHandle resident_adapter(AdapterTable const& table, AgentSpec const& key) {
    auto it = table.adapters.find(key);
    return it == table.adapters.end() ? nullptr : it->second;
}

bool adapter_has_busy_session(std::map<std::string, AdapterSession> const& sessions, AgentSpec const& key) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](auto const& kv) { return kv.second.busy && kv.second.spec == key; });
}

std::vector<EvictionCandidate> resident_adapters(AdapterTable const& table) {
    std::vector<EvictionCandidate> out;
    auto const now = Clock::now();
    for (auto const& [key, adapter] : table.adapters)
        out.push_back({key, now - adapter->last_used, adapter_has_busy_session(table.sessions, key)});
    return out;
}

// Gives the adapters that may be closed, longest idle first: idle times of 10, 50 and 30 seconds
// come out as 50, 30, 10. Busy adapters, the protected key and the key being started are left out.
std::vector<AgentSpec> eviction_order(std::vector<EvictionCandidate> const& candidates,
                                      std::optional<AgentSpec> const& protected_key,
                                      std::optional<AgentSpec> const& starting, Clock::duration min_idle) {
    std::vector<EvictionCandidate> kept;
    for (auto const& c : candidates) {
        if (c.busy || (protected_key && *protected_key == c.key) || (starting && *starting == c.key)) continue;
        if (c.idle < min_idle) continue;
        kept.push_back(c);
    }
    // The stable sort keeps equally idle adapters in their incoming order, so the choice is
    // repeatable.
    std::stable_sort(kept.begin(), kept.end(), [](auto const& a, auto const& b) { return a.idle > b.idle; });
    std::vector<AgentSpec> out;
    for (auto const& c : kept) out.push_back(c.key);
    return out;
}

// Names the current spec only if its adapter is resident and supports closing sessions;
// start_adapter_noted passes the result on as the key to protect from eviction.
std::optional<AgentSpec> adapter_key_if_closable(AdapterTable const& table) {
    auto const adapter = resident_adapter(table, table.current_spec);
    if (adapter && supports_session_close(adapter->init_result)) return table.current_spec;
    return std::nullopt;
}

// Lists the sessions that are really open in a live adapter, apart from `except`. Held sessions
// are reported as busy, so a caller does not take a warm lane for an idle one.
std::vector<LiveSession> sessions_matching(AdapterTable const& table, std::optional<std::string> const& except) {
    std::vector<LiveSession> out;
    auto const now = Clock::now();
    for (auto const& [id, entry] : table.sessions) {
        if (except && *except == id) continue;
        if (entry.adapter_generation == 0) continue;
        auto const adapter = resident_adapter(table, entry.spec);
        // The spec alone is not enough: a session opened in generation 3 is not open in generation
        // 5 of the same adapter, though its entry may still be in the table.
        if (!adapter || adapter->generation != entry.adapter_generation || !rpc_alive(*adapter->conn)) continue;
        out.push_back({id, now - entry.last_used, entry.busy || entry.held});
    }
    return out;
}

Task<std::expected<void, Error>> start_adapter(AgentState& state, AgentSpec key,
                                               std::optional<std::string> except) {
    auto noted = co_await start_adapter_noted(state, std::move(key), std::move(except));
    if (!noted) co_return std::unexpected(noted.error());
    co_return std::expected<void, Error>{};
}

Task<std::expected<AdapterStartNote, Error>> start_adapter_noted(AgentState& state, AgentSpec key,
                                                                 std::optional<std::string> except) {
    auto const ex = co_await asio::this_coro::executor;
    // Goes round again only after waiting for another caller's start; each pass takes the lock and
    // judges the table anew.
    for (;;) {
        auto guard = co_await state.adapter_lock.lock();
        auto& t = state.adapter_table;
        // After the host's stop no adapter starts (checked under the lock the stop takes next).
        if (adapters_stopped(state))
            co_return fail("agent initialize failed: the agent adapters were stopped");
        if (auto s = t.starting.find(key); s != t.starting.end()) {
            auto slot = s->second;
            if (!slot->done.is_set()) {
                // Released before the wait, since the start being waited for needs this lock to
                // finish.
                guard.release();
                co_await slot->done.wait_until();
                if (slot->error) co_return std::unexpected(*slot->error);
                // A successful start is not taken on trust: the next pass looks for the adapter,
                // which may have been evicted or have ended since.
                continue;
            }
            // A start that runs to its end removes its reservation before setting the latch, so a
            // finished slot still found here was abandoned.
            t.starting.erase(s);  // an abandoned start: its reservation goes
        }
        AdapterHandle old;
        auto it = t.adapters.find(key);
        bool const live_before = it != t.adapters.end() && rpc_alive(*it->second->conn);
        if (key.brand == "grok" && it != t.adapters.end()) {
            // A restart would cut off a running prompt, so it waits until no other session of this
            // spec is busy. The caller's own session, `except`, does not count.
            bool const busy_other = std::any_of(t.sessions.begin(), t.sessions.end(), [&](auto const& kv) {
                return kv.second.spec == key && kv.second.busy && (!except || *except != kv.first);
            });
            if (!busy_other && grok_signin_stamp() != it->second->grok_stamp) {
                host_log("[palvenor agent] Grok Build was signed in again, restarting it on the new sign-in");
                old = it->second;
                t.adapters.erase(it);
                it = t.adapters.end();
            }
        }
        if (it != t.adapters.end()) {
            if (rpc_alive(*it->second->conn)) {
                it->second->last_used = Clock::now();
                co_return AdapterStartNote{false, it->second->last_used};
            }
            // The connection has ended; the process is stopped further down, once the lock is
            // released.
            old = it->second;
            t.adapters.erase(it);
        }
        // Starts in flight count as residents. With a limit of 6, five residents and one start
        // make 6, so one resident is closed and this start takes its place.
        while (t.adapters.size() + t.starting.size() >= state.limits.resident_limit) {
            auto const order = eviction_order(resident_adapters(t), adapter_key_if_closable(t), key, {});
            // Nothing may be closed, so the limit is exceeded rather than the start refused.
            if (order.empty()) break;
            auto const& victim = order.front();
            host_log(fmt::format("[palvenor agent] {} adapters resident, closing the longest-idle one ({})",
                                 state.limits.resident_limit, victim.brand));
            auto node = t.adapters.extract(victim);
            if (!node.empty()) stop_detached(state, std::move(node.mapped()), ex);
        }
        auto slot = std::make_shared<StartSlot>();
        // Reserving under the same lock hold as the checks above keeps two callers from both
        // launching this key.
        t.starting[key] = slot;
        auto const generation = ++t.next_generation;
        // Noted before the release, so a stop that comes at any time during the launch changes the
        // number.
        auto const epoch = state.stop_epoch.load();
        guard.release();
        FinishStart finish{slot};

        // The old process ends before its successor is launched, so the two do not run side by
        // side.
        if (old) co_await stop_adapter_process(state, std::move(old));
        std::expected<AdapterHandle, Error> started;
        if (auto plan = prepare_launch(state, key); !plan) started = std::unexpected(plan.error());
        else started = co_await launch_adapter(state, key, std::move(*plan), generation, slot->wake);

        guard = co_await state.adapter_lock.lock();
        // Compares the slot as well as the key, so that only this start's own reservation is
        // removed.
        if (auto s = t.starting.find(key); s != t.starting.end() && s->second == slot) t.starting.erase(s);
        AdapterHandle stopped_meanwhile;
        // A launch can succeed just as everything is being stopped; the adapter is then not
        // published but stopped below, and the caller and its waiters get an error.
        if (started && (slot->cancelled.load() || state.stop_epoch.load() != epoch)) {
            stopped_meanwhile = *started;
            started = fail("agent initialize failed: the agent adapters were stopped");
        }
        std::set<std::filesystem::path> keep;
        AdapterHandle replaced;
        // The first value is false if a live adapter was there on entry, even when a new Grok
        // Build sign-in caused a restart.
        AdapterStartNote const note{!live_before, started ? (*started)->last_used : Clock::time_point()};
        if (started) {
            if (auto r = t.adapters.find(key); r != t.adapters.end()) replaced = r->second;
            t.adapters[key] = *started;
            // Starts of different specs can finish out of order: if 4 finishes before 3, the value
            // stays at 4.
            t.last_generation = std::max(t.last_generation, generation);
            // Copied under the lock, because pruning runs later on the pool and must spare the
            // folders of known sessions.
            for (auto const& [id, entry] : t.sessions) keep.insert(entry.cwd);
        } else {
            slot->error = started.error();
        }
        // Set once the table or the error is ready, and still under the lock, so a woken waiter
        // finds the outcome in place.
        slot->done.set();
        guard.release();
        if (stopped_meanwhile) co_await stop_adapter_process(state, std::move(stopped_meanwhile));
        if (replaced) co_await stop_adapter_process(state, std::move(replaced));
        if (!started) co_return std::unexpected(started.error());
        auto const age = state.limits.scratch_age;
        // Owns copies of all it needs, so the pool thread touches neither the table nor this
        // coroutine's variables.
        auto prune = [home = state.home, kept = keep, age] {
            prune_session_dirs(home, kept, age);
            return 0;
        };
        co_await run_blocking(state.pool, std::move(prune));
        co_return note;
    }
}

namespace {
// Sets the current spec (the lock held on entry is released here) and starts its adapter.
Task<std::expected<json::Value, Error>> ensure_candidate(AgentState& state, AsyncLock::Guard guard,
                                                         AgentSpec candidate) {
    // Changed before the start and not put back if the start fails, so the status goes on to show
    // the spec that was asked for.
    state.adapter_table.current_spec = candidate;
    guard.release();
    auto started = co_await start_adapter(state, candidate);
    if (!started) co_return std::unexpected(started.error());
    guard = co_await state.adapter_lock.lock();
    auto adapter = resident_adapter(state.adapter_table, candidate);
    // Between the end of the start and this lock another caller may have evicted or stopped the
    // adapter.
    if (!adapter) co_return fail("the agent adapter stopped right after it started");
    co_return adapter->init_result;
}
}  // namespace

Task<std::expected<json::Value, Error>> ensure_spec_adapter(AgentState& state, std::optional<AgentSpec> spec) {
    auto guard = co_await state.adapter_lock.lock();
    auto candidate = spec ? *spec : state.adapter_table.current_spec;
    // Checked before ensure_candidate writes it, so a refused spec leaves the current one
    // unchanged.
    if (auto ok = normalize_agent_spec(candidate); !ok) co_return std::unexpected(ok.error());
    co_return co_await ensure_candidate(state, std::move(guard), std::move(candidate));
}

Task<std::expected<json::Value, Error>> ensure_brand_adapter(AgentState& state, std::string brand) {
    auto wanted = parse_brand(brand);
    if (!wanted) co_return std::unexpected(wanted.error());
    auto guard = co_await state.adapter_lock.lock();
    auto const current = state.adapter_table.current_spec;
    auto current_brand = parse_brand(current.brand);
    if (!current_brand) co_return std::unexpected(current_brand.error());
    // Asking for the brand already in use keeps its model and effort; another brand begins with
    // both empty, as the old values belong to a different tool.
    AgentSpec candidate = *current_brand == *wanted ? current : AgentSpec{*wanted, "", ""};
    if (auto ok = normalize_agent_spec(candidate); !ok) co_return std::unexpected(ok.error());
    co_return co_await ensure_candidate(state, std::move(guard), std::move(candidate));
}

}  // namespace palvenor::agent
