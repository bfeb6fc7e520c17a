/*
 * Asks a brand's adapter for its models by opening a session nobody will use and reading the
 * answer. The answer is held back until the session is closed, the folder deleted and an adapter
 * launched just for this stopped, so a failed request is cleaned up after as well. The adapter
 * lock is held only around looks at the table, not during requests.
 */
#include "helper/agent-host/src/agent/adapters/models.h"

#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/scratch.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "platform/text.h"

namespace palvenor::agent {

Task<std::expected<json::Value, Error>> fetch_adapter_models(AgentState& state, std::string brand) {
    // Model and effort stay empty, as the question is about the brand. The start, the lookup and
    // the clean-up must all use this same normalized key.
    AgentSpec key{std::move(brand), "", ""};
    if (auto ok = normalize_agent_spec(key); !ok) co_return std::unexpected(ok.error());
    // Whether this call brings the adapter up, and its last use as the start left it: a caller that
    // takes the adapter up later, even while this one waits for the lock below, moves it.
    auto const started = co_await start_adapter_noted(state, key);
    if (!started) co_return std::unexpected(started.error());
    bool const fresh = started->launched;
    Clock::time_point const seen_last_use = started->last_used;
    std::shared_ptr<RpcConn> conn;
    bool can_close = false;
    {
        auto guard = co_await state.adapter_lock.lock();
        auto const adapter = resident_adapter(state.adapter_table, key);
        if (!adapter) co_return fail("the agent adapter stopped right after it started");
        // The shared pointer keeps the connection object alive for the requests made after the
        // lock is released.
        conn = adapter->conn;
        can_close = supports_session_close(adapter->init_result);
    }
    auto dir = make_session_dir(state.home, key.brand);
    if (!dir) co_return std::unexpected(dir.error());
    json::Value params = json::Value::object();
    params["cwd"] = text::decode_utf8_lossy(dir->string());
    params["mcpServers"] = json::Value::array();
    auto answer = co_await rpc_request(conn, "session/new", std::move(params), state.limits.session_request);
    // Closing is a courtesy to adapters that support it; its result is dropped so that a failure
    // cannot hide the models already received.
    if (answer && answer->is_object() && can_close)
        if (auto sid = answer->find("sessionId"); sid != answer->end() && sid->is_string()) {
            json::Value close = json::Value::object();
            close["sessionId"] = *sid;
            (void)co_await rpc_request(conn, "session/close", std::move(close), state.limits.session_close);
        }
    auto remove = [folder = *dir] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return 0;
    };
    co_await run_blocking(state.pool, std::move(remove));
    if (fresh) {
        AdapterHandle unused;
        {
            auto guard = co_await state.adapter_lock.lock();
            auto& t = state.adapter_table;
            auto it = t.adapters.find(key);
            bool const has_session = std::any_of(t.sessions.begin(), t.sessions.end(),
                                                 [&](auto const& kv) { return kv.second.spec == key; });
            // An unchanged last use and no session with this spec together mean nobody took the
            // adapter up. It leaves the table under the lock, so no one can find it any more, and
            // is stopped after the lock is free.
            if (it != t.adapters.end() && it->second->last_used == seen_last_use && !has_session) {
                unused = it->second;
                t.adapters.erase(it);
            }
        }
        if (unused) co_await stop_adapter_process(state, std::move(unused));
    }
    if (!answer) co_return std::unexpected(answer.error());
    if (!answer->is_object()) co_return json::Value();
    auto models = answer->find("models");
    co_return models == answer->end() ? json::Value() : *models;
}

}  // namespace palvenor::agent
