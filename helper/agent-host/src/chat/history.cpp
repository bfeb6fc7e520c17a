#include "helper/agent-host/src/chat/history.h"

namespace palvenor::agent {

json::Value compact_history(json::Value const& message, std::size_t, std::size_t, bool) {
    json::Value rest = message.is_object() ? message : json::Value::object();
    auto take = [&](char const* key) {
        json::Value v = json::member_or_null(rest, key);
        json::swap_remove(rest, key);
        return v;
    };
    json::swap_remove(rest, "cid");
    json::swap_remove(rest, "state");
    auto role = take("role");
    auto kind = take("kind");
    auto content = take("content");
    auto tool_log = take("tool_log");
    auto actions = take("actions");
    json::Value out = json::Value::object();
    out["role"] = role.is_null() ? json::Value("") : role;
    out["kind"] = json::is_set(kind) ? kind : json::Value("");
    out["content"] = content.is_string() ? content : json::Value("");
    out["tool_log"] = json::is_set(tool_log) ? tool_log : json::Value();
    out["actions"] = json::is_set(actions) ? actions : json::Value();
    out["extra"] = rest.empty() ? json::Value() : rest;
    return out;
}

std::string history_json(json::Value const& message) { return json_text(compact_history(message, kStoredBudget)); }

std::string json_text(json::Value const& value) {
    try {
        return json::write_compact(value);
    } catch (...) {
        return {};
    }
}

}  // namespace palvenor::agent
