#pragma once
// Talking to the test agent over a bare adapter connection, for tests whose session agent is their
// own: opening one session, and answering the requests the agent left open (a permission request, a
// form question) as the agent layer writes the answers.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/agent/acp.h"

namespace palvenor::test {

// Initializes the agent and opens one session in it; gives the session id (empty on a failure).
inline agent::Task<std::string> open_agent_session(std::shared_ptr<agent::RpcConn> conn) {
    using namespace std::chrono_literals;
    auto init = co_await agent::rpc_request(conn, std::string("initialize"), agent::initialize_params(agent::kClientVersion), 30s);
    if (!init) co_return std::string();
    auto params = agent::session_mcp_servers("/tmp", json::Value::array(), {}, std::nullopt);
    auto opened = co_await agent::rpc_request(conn, std::string("session/new"), std::move(params), 30s);
    if (!opened) co_return std::string();
    co_return opened->value("sessionId", "");
}

// The open request `id` taken out of `table`; none when it is not open.
inline std::optional<json::Value> take_open_request(agent::RpcConn::OpenTable& table, std::string const& id) {
    std::lock_guard lock(table.mutex);
    auto node = table.map.extract(id);
    if (node.empty()) return std::nullopt;
    return node.mapped();
}

// The chosen option (none: "cancelled") for the open permission request `request_id`.
inline agent::Task<std::expected<void, Error>> answer_open_permission(std::shared_ptr<agent::RpcConn> conn,
                                                                           std::string request_id,
                                                                           std::optional<std::string> option) {
    auto stored = take_open_request(*conn->permissions, request_id);
    if (!stored) co_return fail("no open permission request with that id");
    co_return co_await agent::rpc_write_line(*conn, agent::rpc_result_line(*stored, agent::permission_result(option)));
}

// The reply ({"action", "content"}) to the open question `request_id`.
inline agent::Task<std::expected<void, Error>> answer_open_question(std::shared_ptr<agent::RpcConn> conn,
                                                                         std::string request_id, json::Value reply) {
    auto result = agent::elicitation_result(reply);
    if (!result) co_return std::unexpected(result.error());
    auto stored = take_open_request(*conn->questions, request_id);
    if (!stored) co_return fail("no open question with that id");
    co_return co_await agent::rpc_write_line(*conn, agent::rpc_result_line(*stored, std::move(*result)));
}

}  // namespace palvenor::test
