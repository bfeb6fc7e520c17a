/*
 * Keeps the table of agent sessions in step with the adapter processes that serve them. A new
 * session goes from choosing a spec through making room, starting the adapter, signing in and
 * session/new into the table. Later it may be closed in its adapter while its entry stays, and
 * opened again with session/load or session/new. An entry is tied to an adapter by a generation
 * number, where 0 means it is open in none. The table is read and changed under adapter_lock,
 * which is let go before an adapter is asked anything, so code that locks again must look its
 * session up afresh.
 */
#include "helper/agent-host/src/agent/adapters/sessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/scratch.h"
#include "helper/agent-host/src/agent/tool_places.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/text.h"
#include "workspace-paths/roots.h"

namespace palvenor::agent {
namespace {

// What a Claude Code session's tools header carries instead of the token; the adapter fills it in
// from the environment variable the session's options give it.
constexpr std::string_view kClaudeTokenPlaceholder = "${PALVENOR_SESSION_TOKEN}";

// Every level is checked for presence and type before it is read, so an incomplete or malformed
// initialize answer counts as "cannot load" and a reopen goes straight to session/new.
bool can_load_sessions(json::Value const& init_result) {
    if (!init_result.is_object()) return false;
    auto caps = init_result.find("agentCapabilities");
    if (caps == init_result.end() || !caps->is_object()) return false;
    auto load = caps->find("loadSession");
    return load != caps->end() && load->is_boolean() && load->get<bool>();
}

// Ends a reservation of a session being reopened when the reopen ends in any way.
struct FinishOpen {
    // Shared with the opening table and with the waiters, so the latch outlives the coroutine that
    // made it.
    std::shared_ptr<Latch> latch;
    // Runs on each co_return and on an exception. A destructor cannot await the table lock, so the
    // set latch stays in the opening table until the next open of that session erases it.
    ~FinishOpen() { latch->set(); }
};

}  // namespace

bool needs_mode_restore(AdapterSession& session, std::string const& mode, json::Value const& answer) {
    if (!session.adapter_modes) return false;
    json::Value const* modes = nullptr;
    if (answer.is_object())
        if (auto it = answer.find("modes"); it != answer.end()) modes = &*it;
    auto const current = modes ? current_mode_id(*modes) : std::string{};
    // Overwrites the remembered current mode, so the caller must have copied the wanted mode out
    // of session.modes beforehand.
    if (modes && modes->is_object()) session.modes = *modes;
    return !mode.empty() && mode != current;
}

// The result can carry the session's credentials, so an adapter error that may quote it goes
// through mask_session_secrets before it is returned.
json::Value session_open_params(AdapterSession const& session) {
    return session_mcp_servers(text::decode_utf8_lossy(session.cwd.string()), session.mcp_servers,
                               session.denied_servers, session.claude_token);
}

std::string current_mode_id(json::Value const& modes) {
    if (!modes.is_object()) return {};
    auto it = modes.find("currentModeId");
    return it != modes.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

void set_current_mode_id(json::Value& modes, std::string_view mode) {
    if (modes.is_object()) modes["currentModeId"] = std::string(mode);
}

// Null means the host applies no modes for this brand or the table has no entry for it. When the
// entry exists but lacks one of the two fields, that field is present in the result with a null
// value.
json::Value client_mode_surface(std::string_view brand) {
    if (!brand_levels_by_client(brand)) return nullptr;
    auto const& t = brands_table();
    auto surfaces = t.find("mode_surfaces");
    if (surfaces == t.end() || !surfaces->is_object()) return nullptr;
    auto entry = surfaces->find(brand);
    if (entry == surfaces->end() || !entry->is_object()) return nullptr;
    json::Value out = json::Value::object();
    auto current = entry->find("mode_current");
    out["currentModeId"] = current == entry->end() ? json::Value() : *current;
    auto modes = entry->find("modes");
    out["availableModes"] = modes == entry->end() ? json::Value() : *modes;
    return out;
}

bool offers_cached_token(json::Value const& init_result) {
    if (!init_result.is_object()) return false;
    auto methods = init_result.find("authMethods");
    if (methods == init_result.end() || !methods->is_array()) return false;
    return std::any_of(methods->begin(), methods->end(), [](json::Value const& m) {
        if (!m.is_object()) return false;
        auto id = m.find("id");
        return id != m.end() && id->is_string() && *id == "cached_token";
    });
}

// An id that is not in the table is ignored. Clearing the mark refreshes last_used just as setting
// it does, so idle time counts from the moment the session was let go.
Task<void> set_session_held(AgentState& state, std::string session_id, bool held) {
    auto guard = co_await state.adapter_lock.lock();
    auto it = state.adapter_table.sessions.find(session_id);
    if (it == state.adapter_table.sessions.end()) co_return;
    it->second.held = held;
    it->second.last_used = Clock::now();
}

// As with the held mark, last_used moves on both edges: a session that has worked for an hour
// becomes the most recently used one when it stops, not the first to be dropped.
Task<void> set_session_busy(AgentState& state, std::string session_id, bool busy) {
    auto guard = co_await state.adapter_lock.lock();
    auto it = state.adapter_table.sessions.find(session_id);
    if (it == state.adapter_table.sessions.end()) co_return;
    it->second.busy = busy;
    it->second.last_used = Clock::now();
}

Task<std::vector<std::filesystem::path>> list_sessions(AgentState& state) {
    auto guard = co_await state.adapter_lock.lock();
    std::vector<std::filesystem::path> out;
    for (auto const& [id, s] : state.adapter_table.sessions) out.push_back(s.cwd);
    co_return out;
}

// Reads the map directly, so the caller must hold the table lock. The comparison is strict, so of
// two sessions with the same last_used the one with the smaller id wins. Gives nothing when every
// session is busy or held.
std::optional<std::string> idle_session_id(std::map<std::string, AdapterSession> const& sessions) {
    AdapterSession const* best = nullptr;
    for (auto const& [id, s] : sessions) {
        if (s.busy || s.held) continue;
        if (!best || s.last_used < best->last_used) best = &s;
    }
    if (!best) return std::nullopt;
    return best->session_id;
}

// Returns at once for other brands. A timeout is only logged, and the session is used anyway. The
// connection is taken by reference across a suspension, so the caller must keep its own pointer
// alive until this has finished.
Task<void> wait_grok_mcp(AgentState& state, std::shared_ptr<RpcConn> const& conn, std::string brand,
                         std::string acp_session_id) {
    if (brand == "grok") {
        bool const ready = co_await wait_mcp_ready(*conn, acp_session_id, state.limits.grok_mcp);
        if (!ready)
            host_log(fmt::format(
                "[palvenor agent] Grok Build had not connected its MCP servers for {}; going on without waiting",
                acp_session_id));
    }
}

// The session's modes change only after the adapter has accepted the request. On failure they
// still hold what needs_mode_restore took from the answer, which matches the mode the adapter is
// really in.
Task<void> set_session_mode(AgentState& state, std::shared_ptr<RpcConn> const& conn, AdapterSession& session,
                            std::string mode, json::Value const& answer) {
    // Ends only after a suspension (see stop_child): the no-op cases are decided by the caller.
    json::Value params = json::Value::object();
    params["sessionId"] = session.acp_session_id;
    params["modeId"] = mode;
    std::string current;
    if (answer.is_object())
        if (auto it = answer.find("modes"); it != answer.end()) current = current_mode_id(*it);
    auto done = co_await rpc_request(conn, "session/set_mode", std::move(params), state.limits.session_request);
    if (done) {
        set_current_mode_id(session.modes, mode);
        co_return;
    }
    host_log(fmt::format("[palvenor agent] could not put session {} back in {} mode: {}", session.session_id, mode,
                         done.error().text));
    // Without a current mode in the answer there is nothing truthful to report, so the failure
    // stays in the log.
    if (current.empty()) co_return;
    json::Value note = json::Value::object();
    // The update carries the table's session id, not the adapter's own, because the two can differ
    // after a reopen.
    note["sessionId"] = session.session_id;
    note["update"] = {{"sessionUpdate", "current_mode_update"}, {"currentModeId", current}};
    state.events.send(SessionUpdate{std::move(note)});
}

// Runs in three stages: reserve the session under the lock, talk to the adapter with the lock
// free, then lock again and store. An id that is not in the table counts as success, so the caller
// learns of a missing session elsewhere, for example from session_conn.
Task<std::expected<void, Error>> open_agent_session(AgentState& state, AgentSpec spec, std::string session_id) {
    for (;;) {
        auto guard = co_await state.adapter_lock.lock();
        auto& t = state.adapter_table;
        if (auto o = t.opening.find(session_id); o != t.opening.end()) {
            // The latch is copied before the lock is released, because the iterator may be invalid
            // as soon as another coroutine can change the table.
            auto latch = o->second;
            if (!latch->is_set()) {
                guard.release();
                co_await latch->wait_until();
                continue;  // whatever it did, look again
            }
            // The latch is set, so the earlier reopen has ended. Its outcome does not matter here,
            // since the generation check below decides whether another one is needed.
            t.opening.erase(o);
        }
        auto it = t.sessions.find(session_id);
        if (it == t.sessions.end()) co_return std::expected<void, Error>{};
        auto const adapter = resident_adapter(t, spec);
        if (!adapter) co_return fail("the agent adapter of this session is not running");
        // Both conditions are needed: a matching generation shows that the session was opened in
        // this adapter, and the connection check shows that the adapter can still answer.
        if (it->second.adapter_generation == adapter->generation && rpc_alive(*adapter->conn))
            co_return std::expected<void, Error>{};  // someone reopened it meanwhile
        // Works on a copy, since the entry in the table may be changed or removed while the
        // requests are running.
        auto entry = it->second;
        auto const conn = adapter->conn;
        auto const generation = adapter->generation;
        bool const load = can_load_sessions(adapter->init_result);
        auto latch = std::make_shared<Latch>();
        // The reservation is made before the lock is released, so a second caller finds the latch
        // and waits instead of opening the session twice.
        t.opening[session_id] = latch;
        guard.release();
        FinishOpen finish{latch};

        // Taken before the answer's modes replace the entry's, since it is the mode the session
        // should come back in.
        auto const mode = current_mode_id(entry.modes);
        std::optional<json::Value> answer;
        if (load) {
            auto params = session_open_params(entry);
            params["sessionId"] = entry.acp_session_id;
            // Both steps come before the request is sent: the loading mark has to be in place
            // while the load runs, and readiness noted for this id earlier must not satisfy the
            // wait that follows it.
            mark_session_loading(*conn, entry.acp_session_id);
            forget_mcp_ready(*conn, entry.acp_session_id);
            auto loaded = co_await rpc_request(conn, "session/load", std::move(params), state.limits.session_request);
            unmark_session_loading(*conn, entry.acp_session_id);
            if (loaded) {
                co_await wait_grok_mcp(state, conn, spec.brand, entry.acp_session_id);
                answer = std::move(*loaded);
            }
        }
        std::optional<std::string> alias;
        // Reached when the adapter cannot load sessions and also when session/load failed. A
        // failed load is not an error to the caller; the session goes on under a fresh
        // adapter-side session.
        if (!answer) {
            auto created = co_await rpc_request(conn, "session/new", session_open_params(entry), state.limits.session_request);
            if (!created) co_return std::unexpected(Error{mask_session_secrets(created.error().text, entry)});
            // find is called only on an object, and the check below tests is_object first, so an
            // answer of another type ends in the error and not in a bad lookup.
            auto sid = created->is_object() ? created->find("sessionId") : created->end();
            if (!created->is_object() || sid == created->end() || !sid->is_string())
                co_return fail("agent returned no sessionId on recovery");
            auto const new_id = sid->get<std::string>();
            co_await wait_grok_mcp(state, conn, spec.brand, new_id);
            auto models = created->find("models");
            entry.models = models == created->end() ? json::Value() : *models;
            // Example: session "s1" recovered as "a7" keeps "s1" as its table key and session_id,
            // while acp_session_id becomes "a7" and an alias leads from "a7" to "s1". No alias is
            // needed when the adapter hands back the same id.
            if (new_id != entry.session_id) alias = new_id;
            entry.acp_session_id = new_id;
            answer = std::move(*created);
        }
        entry.last_used = Clock::now();
        entry.adapter_generation = generation;
        // Done before the entry is stored, so others see the session in the table only with its
        // final modes.
        if (needs_mode_restore(entry, mode, *answer)) co_await set_session_mode(state, conn, entry, mode, *answer);

        guard = co_await state.adapter_lock.lock();
        // A new lookup is required: iterators from before the requests may no longer be valid.
        auto now = t.sessions.find(session_id);
        if (now == t.sessions.end()) {
            // Dropped while the adapter answered: the session opened here has no owner, so it is closed.
            guard.release();
            co_await close_agent_session(state, spec, entry.acp_session_id, generation);
            co_return std::expected<void, Error>{};
        }
        if (alias) {
            // aliases_mutex is taken inside adapter_lock, the same order as in take_agent_session;
            // keep that order, and do not suspend while the mutex is held.
            std::lock_guard lock(state.aliases_mutex);
            state.session_aliases[*alias] = entry.session_id;
        }
        // The marks may have changed while the adapter answered; they stay as they are now.
        entry.busy = now->second.busy;
        entry.held = now->second.held;
        now->second = std::move(entry);
        co_return std::expected<void, Error>{};
    }
}

// Does nothing when the session is not open in the adapter now running: a generation of 0, or one
// from an earlier adapter, means there is nothing left to close. The connection is copied out, so
// it stays valid once the lock is gone.
Task<void> close_agent_session(AgentState& state, AgentSpec spec, std::string acp_session_id, std::uint64_t generation) {
    std::shared_ptr<RpcConn> conn;
    {
        auto guard = co_await state.adapter_lock.lock();
        auto const adapter = resident_adapter(state.adapter_table, spec);
        if (!adapter || generation == 0 || adapter->generation != generation || !rpc_alive(*adapter->conn) ||
            !supports_session_close(adapter->init_result))
            co_return;
        conn = adapter->conn;
    }
    json::Value params = json::Value::object();
    params["sessionId"] = acp_session_id;
    auto closed = co_await rpc_request(conn, "session/close", std::move(params), state.limits.session_close);
    if (!closed)
        host_log(fmt::format("[palvenor agent] could not close session {} in its adapter: {}", acp_session_id,
                             closed.error().text));
}

Task<void> release_adapter_session(AgentState& state, std::string session_id) {
    AgentSpec spec;
    std::string acp;
    std::uint64_t generation = 0;
    {
        auto guard = co_await state.adapter_lock.lock();
        auto it = state.adapter_table.sessions.find(session_id);
        if (it == state.adapter_table.sessions.end()) co_return;
        // Zeroed under the lock before the close is sent, so a second release of the same session
        // gets 0 and sends nothing, and the next open_agent_session finds a mismatch and reopens
        // it.
        generation = std::exchange(it->second.adapter_generation, 0);
        spec = it->second.spec;
        acp = it->second.acp_session_id;
    }
    co_await close_agent_session(state, std::move(spec), std::move(acp), generation);
}

// Extracts the map node, so the entry is moved out rather than copied. Aliases and child sessions
// that point to this id go in the same step, so none of them can lead to a session that no longer
// exists.
std::optional<AdapterSession> take_agent_session(AgentState& state, std::string const& session_id) {
    auto node = state.adapter_table.sessions.extract(session_id);
    if (node.empty()) return std::nullopt;
    {
        std::lock_guard lock(state.aliases_mutex);
        std::erase_if(state.session_aliases, [&](auto const& kv) { return kv.second == session_id; });
    }
    {
        std::lock_guard lock(state.parents_mutex);
        std::erase_if(state.child_sessions, [&](auto const& kv) { return kv.second.parent == session_id; });
    }
    return std::move(node.mapped());
}

Task<void> drop_agent_session(AgentState& state, std::string session_id) {
    std::optional<AdapterSession> removed;
    {
        auto guard = co_await state.adapter_lock.lock();
        removed = take_agent_session(state, session_id);
    }
    // close_agent_session takes the table lock itself, so it is awaited only after the block above
    // has released it.
    if (removed)
        co_await close_agent_session(state, removed->spec, removed->acp_session_id, removed->adapter_generation);
}

Task<void> drop_agent_session_task(AgentState& state, std::string session_id) {
    co_await drop_agent_session(state, std::move(session_id));
}

Task<std::expected<SessionConn, Error>> session_conn(AgentState& state, std::string session_id) {
    auto guard = co_await state.adapter_lock.lock();
    auto it = state.adapter_table.sessions.find(session_id);
    if (it == state.adapter_table.sessions.end()) co_return fail("unknown agent session");
    auto const adapter = resident_adapter(state.adapter_table, it->second.spec);
    if (!adapter || !rpc_alive(*adapter->conn)) co_return fail("agent is not running");
    co_return SessionConn{adapter->conn, it->second.acp_session_id};
}

// Needs only parents_mutex, so it can be called without awaiting the table lock.
std::vector<std::string> running_child_sessions(AgentState& state, std::string const& session_id) {
    std::vector<std::string> out;
    std::lock_guard lock(state.parents_mutex);
    for (auto const& [child, entry] : state.child_sessions)
        if (entry.parent == session_id && entry.running) out.push_back(child);
    return out;
}

// Until services are set, new_session treats the Gemini key as not saved.
AgentState& agent_with_shared(AgentState& state, std::shared_ptr<HelperServices> services) {
    state.services = std::move(services);
    return state;
}

// Gathers the secrets first, then replaces each one wherever it occurs. With the token "abc", the
// text "bad token abc" becomes "bad token [redacted]".
std::string mask_session_secrets(std::string text, AdapterSession const& session) {
    std::vector<std::string> secrets;
    if (session.claude_token) secrets.push_back(*session.claude_token);
    if (session.mcp_servers.is_array())
        for (auto const& server : session.mcp_servers) {
            if (!server.is_object()) continue;
            auto headers = server.find("headers");
            if (headers == server.end() || !headers->is_array()) continue;
            for (auto const& h : *headers) {
                if (!h.is_object() || !h.contains("name") || h["name"] != "Authorization") continue;
                if (!h.contains("value") || !h["value"].is_string()) continue;
                auto value = h["value"].get<std::string>();
                // The seven characters of "Bearer " are cut off, so the token is also found where
                // the adapter quotes it without the scheme.
                if (value.starts_with("Bearer ")) value.erase(0, 7);
                // The placeholder is no secret, and leaving it readable keeps the error text
                // useful.
                if (value != kClaudeTokenPlaceholder) secrets.push_back(value);
            }
        }
    constexpr std::string_view kMask = "[redacted]";
    for (auto const& secret : secrets) {
        // An empty string is found at every position, so replacing it would make the text grow
        // without end.
        if (secret.empty()) continue;
        // The search goes on behind the inserted mask. A secret that happens to occur within the
        // mask's own text would otherwise be replaced over and over.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
            text.replace(at, secret.size(), kMask);
    }
    return text;
}

// Sessions in use neither count towards the limit nor get parked. Example: idle times of 10, 50
// and 30 with a limit of 1 give the sessions with 50 and 30, in that order. The early return also
// keeps the unsigned subtraction below from wrapping.
std::vector<std::string> sessions_over_cap(std::vector<LiveSession> const& live, std::size_t limit) {
    std::vector<LiveSession> idle;
    for (auto const& s : live)
        if (!s.in_use) idle.push_back(s);
    if (idle.size() <= limit) return {};
    std::stable_sort(idle.begin(), idle.end(), [](auto const& a, auto const& b) { return a.idle > b.idle; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < idle.size() - limit; ++i) out.push_back(idle[i].id);
    return out;
}

// Parks one session after another, waiting for each close to finish. The entries stay in the
// table, so a parked session can be opened again.
Task<void> park_idle_sessions(AgentState& state, std::vector<LiveSession> live, std::size_t limit) {
    for (auto const& id : sessions_over_cap(live, limit)) {
        host_log(fmt::format("[palvenor agent] {} idle sessions live, parking the longest-idle one ({})",
                             state.limits.live_sessions, id));
        co_await release_adapter_session(state, id);
    }
}

namespace {

bool supports_http_mcp(json::Value const& init_result) {
    if (!init_result.is_object()) return false;
    auto caps = init_result.find("agentCapabilities");
    if (caps == init_result.end() || !caps->is_object()) return false;
    auto mcp = caps->find("mcpCapabilities");
    if (mcp == caps->end() || !mcp->is_object()) return false;
    auto http = mcp->find("http");
    return http != mcp->end() && http->is_boolean() && http->get<bool>();
}

// The last text serves every brand not named before it. That is enough because new_session sends
// authenticate for these three brands only.
std::string signin_text(std::string_view brand) {
    if (brand == "grok") return "Authentication required: Grok Build could not use its sign-in (run `grok login` in a terminal)";
    if (brand == "cursor") return "Cursor CLI could not use its sign-in";
    return "Antigravity could not use the saved API key";
}

}  // namespace

// The entry reaches the table only at the very end, so a failure on the way leaves no half-made
// session. The chosen spec is stored as the current one early on and stays so even if a later step
// fails.
Task<std::expected<json::Value, Error>> new_session(AgentState& state, NewSessionOptions options) {
    AgentSpec key;
    std::vector<LiveSession> live;
    std::optional<AdapterSession> dropped;
    {
        auto guard = co_await state.adapter_lock.lock();
        auto& t = state.adapter_table;
        key = options.spec ? *options.spec : t.current_spec;
        if (auto ok = normalize_agent_spec(key); !ok) co_return std::unexpected(ok.error());
        t.current_spec = key;
        // Held sessions are counted here but are never picked by idle_session_id. When all the
        // idle ones are held there is no victim, and the new session is opened beyond the limit.
        auto const idle = std::count_if(t.sessions.begin(), t.sessions.end(), [](auto const& kv) { return !kv.second.busy; });
        if (static_cast<std::size_t>(idle) >= state.limits.idle_sessions)
            if (auto victim = idle_session_id(t.sessions)) {
                host_log(fmt::format("[palvenor agent] {} idle sessions open, dropping the longest-idle one ({})",
                                     state.limits.idle_sessions, *victim));
                dropped = take_agent_session(state, *victim);
            }
        // Listed after the drop, so the session just removed is not considered for parking.
        live = sessions_matching(t, std::nullopt);
    }
    if (dropped) co_await close_agent_session(state, dropped->spec, dropped->acp_session_id, dropped->adapter_generation);
    co_await park_idle_sessions(state, std::move(live), state.limits.open_idle_sessions);
    if (auto started = co_await start_adapter(state, key); !started) co_return std::unexpected(started.error());
    AdapterHandle adapter;
    {
        auto guard = co_await state.adapter_lock.lock();
        // Looked up again under the lock, because the adapter may have ended between its start and
        // this point.
        adapter = resident_adapter(state.adapter_table, key);
    }
    if (!adapter) co_return fail("agent is not running");
    if (!supports_http_mcp(adapter->init_result))
        co_return fail("this agent does not support HTTP MCP servers");
    std::filesystem::path cwd;
    if (options.folder) {
        cwd = *options.folder;
    } else {
        auto made = make_session_dir(state.home, key.brand);
        if (!made) co_return std::unexpected(made.error());
        cwd = *made;
    }
    bool const claude = key.brand == "claude";
    AdapterSession entry;
    entry.cwd = cwd;
    entry.spec = key;
    if (claude) entry.claude_token = options.session_token;
    // For Claude the header gets only the placeholder, and the real token travels in claude_token.
    // The other brands get the token in the header itself.
    auto const bearer = claude ? std::string(kClaudeTokenPlaceholder) : options.session_token;
    entry.mcp_servers = json::Value::array();
    entry.mcp_servers.push_back(session_server_entry(options.tools_url, bearer, options.tools_kind, options.session_label));
    if (claude)
        entry.denied_servers =
            own_mcp_server_names(claude_project_mcp_servers(cwd), options.tools_url, options.tools_kind == "task");
    auto params = session_open_params(entry);

    std::optional<json::Value> auth;
    // The flag belongs to the adapter, so its later sessions skip this step. It is set only after
    // authenticate succeeds, so a failed sign-in is tried again with the next session.
    if (!adapter->signed_in->load()) {
        if (key.brand == "grok") {
            if (!offers_cached_token(adapter->init_result))
                co_return fail(
                    "Authentication required: Grok Build is not signed in on this computer. Run `grok login` in a "
                    "terminal, then try again.");
            auth = cached_token_auth_params();
        } else if (key.brand == "cursor") {
            auth = json::Value{{"methodId", "cursor_login"}};
        } else if (key.brand == "antigravity") {
            bool const saved = state.services && state.services->workspace_gemini_key().has_value();
            // Without a method id no authenticate request is sent, and session/new is tried as
            // things stand.
            if (auto method = gemini_auth_method_id(saved)) auth = json::Value{{"methodId", *method}};
        }
    }
    if (auth) {
        auto signed_in = co_await rpc_request(adapter->conn, "authenticate", std::move(*auth), state.limits.authenticate);
        if (!signed_in) co_return std::unexpected(Error{fmt::format("{}: {}", signin_text(key.brand), signed_in.error().text)});
        adapter->signed_in->store(true);
    }
    auto created = co_await rpc_request(adapter->conn, "session/new", std::move(params), state.limits.session_request);
    if (!created) co_return std::unexpected(Error{mask_session_secrets(created.error().text, entry)});
    auto sid = created->is_object() ? created->find("sessionId") : created->end();
    if (!created->is_object() || sid == created->end() || !sid->is_string())
        co_return fail("agent returned no sessionId");
    // The two ids start out equal; only a recovery through session/new can make them differ.
    entry.session_id = entry.acp_session_id = sid->get<std::string>();
    co_await wait_grok_mcp(state, adapter->conn, key.brand, entry.session_id);
    auto modes = created->find("modes");
    // Marks whose modes these are: a reopen restores a mode through the adapter only when the
    // adapter supplied the list.
    if (modes != created->end() && modes->is_object()) {
        entry.modes = *modes;
        entry.adapter_modes = true;
    } else {
        entry.modes = client_mode_surface(key.brand);
    }
    auto models = created->find("models");
    entry.models = models == created->end() ? json::Value() : *models;
    auto guard = co_await state.adapter_lock.lock();
    auto const now_resident = resident_adapter(state.adapter_table, key);
    // If the adapter was replaced while the requests ran, the session was opened in one that is
    // gone. The 0 makes the next open_agent_session open it again.
    entry.adapter_generation = now_resident == adapter ? adapter->generation : 0;
    entry.last_used = Clock::now();
    json::Value answer = json::Value::object();
    answer["session_id"] = entry.session_id;
    answer["modes"] = entry.modes;
    answer["models"] = entry.models;
    answer["cwd"] = text::decode_utf8_lossy(cwd.string());
    // Comes after the answer is built, since the entry is emptied by the move.
    state.adapter_table.sessions[entry.session_id] = std::move(entry);
    co_return answer;
}

namespace {
// The folder with "." and ".." taken out lexically and without a trailing separator.
std::filesystem::path plain_folder(std::filesystem::path const& folder) {
    auto out = folder.lexically_normal();
    // "/a/b/../c/" normalises to "/a/c/", which has no file name, and its parent path is "/a/c". A
    // bare root has no relative part and is kept as it is.
    if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return out;
}
}  // namespace

Task<std::vector<std::filesystem::path>> busy_session_folders(AgentState& state) {
    auto guard = co_await state.adapter_lock.lock();
    std::vector<std::filesystem::path> out;
    for (auto const& [id, s] : state.adapter_table.sessions)
        if (s.busy || s.held) out.push_back(s.cwd);
    co_return out;
}

// Both sides go through plain_folder, so differences in spelling such as a trailing separator do
// not matter. Empty folders and sessions without a folder are skipped. Busy and held sessions are
// taken as well.
Task<std::vector<std::string>> forget_sessions_under(AgentState& state, std::vector<std::filesystem::path> folders) {
    std::vector<std::filesystem::path> removed;
    for (auto const& f : folders)
        if (!f.empty()) removed.push_back(plain_folder(f));
    std::vector<AdapterSession> taken;
    std::vector<std::string> ids;
    {
        auto guard = co_await state.adapter_lock.lock();
        for (auto const& [id, s] : state.adapter_table.sessions) {
            if (s.cwd.empty()) continue;
            auto const cwd = plain_folder(s.cwd);
            if (std::any_of(removed.begin(), removed.end(),
                            [&](auto const& f) { return paths::path_lies_inside(cwd, f); }))
                ids.push_back(id);
        }
        // The ids are collected first because taking a session out changes the map that the loop
        // above walks through.
        for (auto const& id : ids)
            if (auto s = take_agent_session(state, id)) taken.push_back(std::move(*s));
    }
    for (auto& s : taken) co_await close_agent_session(state, s.spec, s.acp_session_id, s.adapter_generation);
    co_return ids;
}

}  // namespace palvenor::agent
