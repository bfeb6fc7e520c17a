// The session agent over ACP: what a session asks of its coding agent, answered by the agent state
// over the resident adapters. The table lock is held only for look-ups; requests go out without it.
#include "helper/agent-host/src/agent/session_agent.h"

#include "helper/agent-host/src/agent/adapters/prompt.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/ensure.h"

namespace palvenor::agent {
namespace {

struct OpenAskKind {
    char const* missing;  // the text when the request is not open
    RpcConn::OpenTable& (*table)(RpcConn&);
    std::unordered_map<std::string, std::string>& (*sessions)(RpcConn&);
};

OpenAskKind const kPermission{
    "no pending permission request with that id",
    [](RpcConn& c) -> RpcConn::OpenTable& { return *c.permissions; },
    [](RpcConn& c) -> std::unordered_map<std::string, std::string>& { return c.permission_sessions; }};
OpenAskKind const kQuestion{
    "no pending question with that id",
    [](RpcConn& c) -> RpcConn::OpenTable& { return *c.questions; },
    [](RpcConn& c) -> std::unordered_map<std::string, std::string>& { return c.question_sessions; }};

// The stable id of the session an ACP session id belongs to: through an alias, then to a child's parent.
std::string owning_session(AgentState& state, std::string const& acp_session_id) {
    json::Value params = json::Value::object();
    params["sessionId"] = acp_session_id;
    auto routed = route_session_update(state, std::move(params));
    return routed["sessionId"].get<std::string>();
}

// Takes the open request out of its table when it belongs to the session: its JSON-RPC id as sent.
// Adapters number their requests alike, so the id alone could answer another chat's request.
std::expected<json::Value, Error> take_open_ask(AgentState& state, RpcConn& conn,
                                                OpenAskKind const& kind, std::string const& session_id,
                                                std::string const& request_id) {
    auto& table = kind.table(conn);
    auto& sessions = kind.sessions(conn);
    // Order: the open table's mutex, then (briefly, inside the routing) the aliases' and the children's.
    std::lock_guard lock(table.mutex);
    auto it = table.map.find(request_id);
    if (it == table.map.end()) return fail(std::string(kind.missing));
    auto named = sessions.find(request_id);
    if (named == sessions.end() || named->second.empty() || owning_session(state, named->second) != session_id)
        return fail(std::string(kind.missing));
    auto id = std::move(it->second);
    table.map.erase(it);
    sessions.erase(named);
    return id;
}

}  // namespace

Task<std::expected<json::Value, Error>> AgentState::prompt(std::string session_id, std::string text,
                                                           AgentSpec spec) {
    co_return co_await prompt_with_adapter_upgrade(*this, std::move(session_id), std::move(text), std::move(spec));
}

Task<std::expected<json::Value, Error>> AgentState::steer(std::string session_id, std::string text) {
    auto found = co_await session_conn(*this, session_id);
    if (!found) co_return std::unexpected(found.error());
    json::Value params = json::Value::object();
    params["sessionId"] = found->acp_session_id;
    params["prompt"] = json::Value::array({{{"type", "text"}, {"text", std::move(text)}}});
    params["_meta"] = {{"steering", {{"idleBehavior", "promptRequired"}}}};
    co_return co_await rpc_request(found->conn, "_session/steering", std::move(params), limits.session_request);
}

Task<std::expected<void, Error>> AgentState::cancel(std::string session_id) {
    auto found = co_await session_conn(*this, session_id);
    if (!found) co_return std::unexpected(found.error());
    json::Value params = json::Value::object();
    params["sessionId"] = found->acp_session_id;
    auto outcome = co_await rpc_notify(found->conn, "session/cancel", std::move(params));
    for (auto const& child : running_child_sessions(*this, session_id)) {
        json::Value child_params = json::Value::object();
        child_params["sessionId"] = child;
        (void)co_await rpc_notify(found->conn, "session/cancel", std::move(child_params));
    }
    co_return outcome;
}

Task<std::expected<void, Error>> AgentState::answer_permission(std::string session_id, std::string request_id,
                                                               std::optional<std::string> option_id) {
    if (session_id.empty()) co_return fail("unknown agent session");
    auto found = co_await session_conn(*this, session_id);
    if (!found) co_return std::unexpected(found.error());
    auto id = take_open_ask(*this, *found->conn, kPermission, session_id, request_id);
    if (!id) co_return std::unexpected(id.error());
    co_return co_await rpc_write_line(*found->conn, rpc_result_line(*id, permission_result(option_id)));
}

Task<std::expected<void, Error>> AgentState::answer_question(std::string session_id, std::string request_id,
                                                             json::Value reply) {
    if (session_id.empty()) co_return fail("unknown agent session");
    auto found = co_await session_conn(*this, session_id);
    if (!found) co_return std::unexpected(found.error());
    auto result = elicitation_result(reply);
    if (!result) co_return std::unexpected(result.error());
    auto id = take_open_ask(*this, *found->conn, kQuestion, session_id, request_id);
    if (!id) co_return std::unexpected(id.error());
    co_return co_await rpc_write_line(*found->conn, rpc_result_line(*id, std::move(*result)));
}

Task<std::expected<json::Value, Error>> AgentState::set_mode(std::string session_id, std::string mode_id) {
    co_return co_await switch_session_mode(*this, std::move(session_id), std::move(mode_id));
}

Task<void> AgentState::close_session(std::string session_id) {
    co_await drop_agent_session_task(*this, std::move(session_id));
}

Task<bool> AgentState::holds_session(std::string session_id) {
    auto guard = co_await adapter_lock.lock();
    co_return adapter_table.sessions.contains(session_id);
}

}  // namespace palvenor::agent
