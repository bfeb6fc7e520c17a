/*
 * Turns a session id into a live connection plus the id its adapter knows it by, and maps incoming
 * updates back to the host's ids. Opening goes in rounds: read the spec, start the adapter, reuse
 * the session if it is open there, else park idle ones, open it and check again. The adapter lock
 * is released before those awaits, so table entries are looked up afresh after them. A mode switch
 * uses the same opening before its request. Update routing works on alias and child tables under
 * two separate mutexes.
 */
#include "helper/agent-host/src/agent/ensure.h"

#include "helper/agent-host/src/agent/adapters/table.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kUnknownSession = "unknown agent session - open the chat again";

// The session's connection when it is open on the live adapter of its spec (the caller holds the
// table's lock); its last use is then now.
std::optional<SessionConn> open_on_live_adapter(AdapterTable& t, AdapterSession const& session) {
    auto const adapter = resident_adapter(t, session.spec);
    // The generation ties a session to the adapter process it was opened in; after a restart the
    // numbers differ and the old ACP id must not be used.
    if (!adapter || session.adapter_generation != adapter->generation || !rpc_alive(*adapter->conn)) return std::nullopt;
    adapter->last_used = Clock::now();
    return SessionConn{adapter->conn, session.acp_session_id};
}

}  // namespace

Task<std::expected<SessionConn, Error>> ensure_agent_session(AgentState& state, std::string session_id) {
    // An adapter replaced while the session was being opened sends the loop round once more.
    for (int attempt = 0;; ++attempt) {
        AgentSpec spec;
        {
            auto guard = co_await state.adapter_lock.lock();
            auto it = state.adapter_table.sessions.find(session_id);
            if (it == state.adapter_table.sessions.end()) co_return fail(std::string(kUnknownSession));
            // Copied, because the iterator may not be used once the lock is released.
            spec = it->second.spec;
        }
        if (auto started = co_await start_adapter(state, spec, session_id); !started)
            co_return std::unexpected(started.error());
        std::vector<LiveSession> live;
        {
            auto guard = co_await state.adapter_lock.lock();
            auto& t = state.adapter_table;
            auto it = t.sessions.find(session_id);
            if (it == t.sessions.end()) co_return fail(std::string(kUnknownSession));
            if (auto conn = open_on_live_adapter(t, it->second)) co_return std::move(*conn);
            // The adapter went away or the session moved to another spec during the start.
            // Attempts 0 and 1 begin again with a fresh spec; attempt 2 gives up, so there are at
            // most three rounds.
            if (!resident_adapter(t, it->second.spec) || it->second.spec != spec) {
                if (attempt < 2) continue;
                co_return fail("agent is not running");
            }
            live = sessions_matching(t, session_id);
        }
        // Parking works from the list taken under the lock and comes before the opening, to make
        // room for this session.
        co_await park_idle_sessions(state, std::move(live), state.limits.open_idle_sessions);
        if (auto opened = co_await open_agent_session(state, spec, session_id); !opened)
            co_return std::unexpected(opened.error());
        {
            auto guard = co_await state.adapter_lock.lock();
            auto& t = state.adapter_table;
            auto it = t.sessions.find(session_id);
            if (it == t.sessions.end()) co_return fail(std::string(kUnknownSession));
            // A successful opening is not enough: the adapter may have been replaced since, so the
            // generation is checked again before the connection is handed out.
            if (auto conn = open_on_live_adapter(t, it->second)) co_return std::move(*conn);
        }
        if (attempt >= 2) co_return fail("agent is not running");
    }
}

Task<void> note_current_mode(AgentState& state, std::string session_id, std::string mode_id) {
    auto guard = co_await state.adapter_lock.lock();
    auto it = state.adapter_table.sessions.find(session_id);
    if (it != state.adapter_table.sessions.end()) set_current_mode_id(it->second.modes, mode_id);
}

Task<std::expected<json::Value, Error>> switch_session_mode(AgentState& state, std::string session_id,
                                                            std::string mode_id) {
    bool adapter_modes = true;  // an unknown session goes on to the ensure, which reports it
    {
        auto guard = co_await state.adapter_lock.lock();
        auto it = state.adapter_table.sessions.find(session_id);
        if (it != state.adapter_table.sessions.end()) adapter_modes = it->second.adapter_modes;
    }
    // Here the mode exists only in the host's table, so no adapter is started for it.
    if (!adapter_modes) {
        co_await note_current_mode(state, session_id, mode_id);
        co_return json::Value::object();
    }
    auto ensured = co_await ensure_agent_session(state, session_id);
    if (!ensured) co_return std::unexpected(ensured.error());
    json::Value params = json::Value::object();
    // The adapter's own id goes into the request; it can differ from `session_id` after a
    // reopening.
    params["sessionId"] = ensured->acp_session_id;
    params["modeId"] = mode_id;
    auto result = co_await rpc_request(ensured->conn, "session/set_mode", std::move(params), state.limits.session_request);
    if (!result) co_return std::unexpected(result.error());
    // Recorded only after the adapter accepted it, so a failed request leaves the stored mode
    // unchanged.
    co_await note_current_mode(state, session_id, mode_id);
    co_return std::move(*result);
}

json::Value route_session_update(AgentState& state, json::Value params) {
    if (!params.is_object()) return params;
    if (auto it = params.find("sessionId"); it != params.end() && it->is_string()) {
        // This lock ends with the block, before the parents mutex is taken, so the two are never
        // held together here.
        std::lock_guard lock(state.aliases_mutex);
        if (auto alias = state.session_aliases.find(it->get<std::string>()); alias != state.session_aliases.end())
            *it = alias->second;
    }
    auto const sid = json::string_or_empty(params, "sessionId");
    if (sid.empty()) return params;
    std::lock_guard lock(state.parents_mutex);
    auto& children = state.child_sessions;
    std::optional<std::string> parent;
    // The parent is copied because the pruning below may erase this very entry.
    if (auto known = children.find(sid); known != children.end()) parent = known->second.parent;
    auto update = params.find("update");
    if (update != params.end() && json::string_or_empty(*update, "sessionUpdate") == "subagent_update") {
        auto const child = json::string_or_empty(*update, "sessionId");
        // A session naming itself is skipped, or it would become its own parent.
        if (!child.empty() && child != sid) {
            std::string state_text;
            if (auto s = update->find("state"); s != update->end()) {
                if (s->is_string()) state_text = s->get<std::string>();
                else state_text = json::string_or_empty(*s, "state");
            }
            auto entry = children.find(child);
            // Parents are stored flat. If P reports A, A maps to P; if A then reports B, B maps to
            // P too, so one lookup finds the top. A known child keeps its first parent.
            if (entry == children.end())
                entry = children.emplace(child, ChildSession{parent ? *parent : sid, true}).first;
            // Any other state text leaves the flag as it was; a new entry starts as running.
            if (state_text == "idle" || state_text == "unknown") entry->second.running = false;
            else if (state_text == "running" || state_text == "requires_action") entry->second.running = true;
            // The 513th entry triggers this; running children stay, so the table can remain above
            // the limit.
            if (children.size() > kChildSessionsKept)
                std::erase_if(children, [](auto const& kv) { return !kv.second.running; });
        }
    }
    if (parent) {
        params["childSessionId"] = sid;
        params["sessionId"] = *parent;
    }
    return params;
}

}  // namespace palvenor::agent
