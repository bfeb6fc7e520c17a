/*
 * Turns agent updates and the subagent tracker into the facts kept about a subagent, such as its
 * type, model, token total and run time. Some functions read only the JSON they are given; the
 * others resolve a "sub:" tool id to a child in the tracker and read or fill its facts. No lock is
 * taken here, so callers must keep the tracker from changing during a call.
 */
#include "helper/agent-host/src/turn/subagent_calls.h"

#include "platform/text.h"

namespace palvenor::agent {

bool is_subagent_notification(json::Value const& params) {
    if (!json::text_or_empty(params, "childSessionId").empty()) return true;
    auto const* update = json::member(params, "update");
    if (!update) return false;
    auto const kind = json::text_or_empty(*update, "sessionUpdate");
    return kind == "subagent_update" || kind == "session_message";
}

std::optional<std::pair<std::string, json::Value>> claude_subagent_facts(json::Value const& update) {
    auto const id = json::text_or_empty(update, "toolCallId");
    if (id.empty()) return std::nullopt;
    // Missing metadata reads as an empty object: a "tool_call" then fails the name test, and an
    // update yields no facts.
    static json::Value const empty = json::Value::object();
    auto const* meta = json::member(update, "_meta");
    auto const* found = meta ? json::member(*meta, "claudeCode") : nullptr;
    auto const& claude = found ? *found : empty;
    auto const kind = json::text_or_empty(update, "sessionUpdate");
    json::Value facts = json::Value::object();
    if (kind == "tool_call") {
        auto const tool = json::text_or_empty(claude, "toolName");
        if (tool != "Task" && tool != "Agent") return std::nullopt;
        auto const* raw = json::member(update, "rawInput");
        for (auto [key, field] : {std::pair{"type", "subagent_type"}, std::pair{"model", "model"}}) {
            auto const value = raw ? text::trim_white_space(json::text_or_empty(*raw, field)) : std::string_view{};
            if (!value.empty()) facts[key] = std::string(value);
        }
        // Returned even when `facts` is empty, because its mere presence makes
        // `apply_tool_call_update` give the entry a "sub" key.
        return std::pair{std::string(id), std::move(facts)};
    }
    if (kind == "tool_call_update") {
        auto const* response = json::member(claude, "toolResponse");
        if (response) {
            for (auto [key, field] : {std::pair{"tokens", "totalTokens"}, std::pair{"tools", "totalToolUseCount"},
                                      std::pair{"ms", "totalDurationMs"}}) {
                auto const* value = json::member(*response, field);
                // A missing or unusable count leaves its key out: a response with only
                // "totalTokens" 1200 gives "tokens" 1200 and no zeros for the rest.
                if (auto const count = value ? json::usable_count(*value) : std::nullopt) facts[key] = *count;
            }
            auto const model = json::text_or_empty(*response, "model");
            if (!model.empty()) facts["model"] = std::string(model);
        }
        // Without this, updates of ordinary tools would mark their entries as subagents.
        if (facts.empty()) return std::nullopt;
        return std::pair{std::string(id), std::move(facts)};
    }
    return std::nullopt;
}

namespace {

SubagentState const* followed(SubagentTracker const& tracker, std::string_view tool_id) {
    // The bare prefix names no child; "sub:ab" looks up "ab". The result points into the tracker
    // and is valid only while that child stays there.
    if (tool_id.size() <= 4 || !tool_id.starts_with("sub:")) return nullptr;
    auto const it = tracker.subagents.find(std::string(tool_id.substr(4)));
    return it == tracker.subagents.end() ? nullptr : &it->second;
}

}  // namespace

void set_subagent_duration(SubagentTracker& tracker, std::string_view tool_id, std::int64_t ms) {
    auto* state = const_cast<SubagentState*>(followed(tracker, tool_id));
    if (!state || ms < 0) return;
    if (!state->facts.is_object()) state->facts = json::Value::object();
    // The first time wins, so a total the agent has already reported is not overwritten.
    if (!state->facts.contains("ms")) state->facts["ms"] = static_cast<std::uint64_t>(ms);
}

std::optional<json::Value> subagent_facts(SubagentTracker const& tracker, std::string_view tool_id) {
    auto const* state = followed(tracker, tool_id);
    if (!state) return std::nullopt;
    return state->facts;
}

// The pointers refer into `items` and become invalid when that vector reallocates or is destroyed.
std::vector<json::Value const*> subagent_tool_items(std::vector<json::Value> const& items) {
    std::vector<json::Value const*> found;
    for (auto const& item : items)
        if (item.is_object() && item.contains("sub")) found.push_back(&item);
    return found;
}

}  // namespace palvenor::agent
