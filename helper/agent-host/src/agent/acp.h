#pragma once
// The Agent Client Protocol's wire form: JSON-RPC 2.0 messages, one compact JSON object a line, and
// the payloads this client sends (initialize, session opening, the session's MCP server, sign-in and
// the answers to an adapter's permission requests and questions).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// An adapter's error answer to one of our requests.
struct RpcError {
    std::int64_t code = 0;                 // 0 when missing or not an integer that fits
    std::string message;                   // "unknown agent error" when missing or not a text
    std::optional<json::Value> data;       // the "data" member unchanged; absent when absent
};

struct RpcRequest {
    json::Value id;  // any JSON value, echoed back unchanged
    std::string method;
    json::Value params;
};
struct RpcNotification {
    std::string method;
    json::Value params;
};
struct RpcResponse {
    std::uint64_t id = 0;
    std::variant<json::Value, RpcError> outcome;
};
// A line from the adapter that is protocol output.
using RpcMessage = std::variant<RpcRequest, RpcNotification, RpcResponse>;

// Compact JSON as the wire carries it: insertion order, no blanks, UTF-8 unescaped, control
// characters escaped (so a message never holds a line break).
std::string compact_json(json::Value const& value);

std::string rpc_request_line(std::uint64_t id, std::string_view method, json::Value params);
std::string rpc_notification_line(std::string_view method, json::Value params);
std::string rpc_result_line(json::Value const& id, json::Value result);
std::string rpc_error_line(json::Value const& id, std::int64_t code, std::string_view message);

// Classifies one line of the adapter's output (line end allowed); nothing when it is not protocol
// output.
std::optional<RpcMessage> parse_rpc_message(std::string_view line);

// "agent error {code}: {message}", with ": {detail}" from the data when it adds something.
std::string rpc_error_text(RpcError const& error);

inline constexpr std::string_view kClientVersion = "0.1.0";

// The initialize params; subagents are on unless PALVENOR_SUBAGENTS says "flat".
json::Value initialize_params(std::string_view version);
json::Value build_initialize_params(std::string_view version, bool subagents);

// The name of the workspace tools server this host registers for every session; adapters spell it
// "palvenor_session" inside tool names.
inline constexpr std::string_view kSessionServerName = "palvenor-session";
inline constexpr std::string_view kSessionServerToolName = "palvenor_session";

// The one HTTP MCP server a session gets.
json::Value session_server_entry(std::string_view url, std::string_view bearer, std::string_view tools,
                                 std::string_view session);

// Params of "session/new" and "session/load" (the opener adds "sessionId" for a load).
json::Value session_mcp_servers(std::string_view cwd, json::Value mcp_servers,
                                std::vector<std::string> const& denied, std::optional<std::string> const& token);

// The user's configured MCP servers that count as copies of our own, sorted and unique.
std::vector<std::string> own_mcp_server_names(std::vector<json::Value> const& documents,
                                              std::string_view session_url, bool task_tools);
bool is_own_mcp_server(std::string_view name, json::Value const& settings, std::string_view normalized_url,
                       bool task_tools);

json::Value cached_token_auth_params();

// The result of a permission request: the chosen option, or cancelled when none.
json::Value permission_result(std::optional<std::string> const& option_id);

// The result of a form question from the person's answer {"action", "content"}.
std::expected<json::Value, Error> elicitation_result(json::Value const& answer);

// Copies `key` into `target` only when `value` is a boolean.
void keep_bool_entry(json::Value& target, std::string_view key, json::Value const& value);

}  // namespace palvenor::agent
