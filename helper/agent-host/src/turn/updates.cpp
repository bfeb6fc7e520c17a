#include "helper/agent-host/src/turn/updates.h"

#include <algorithm>

#include "helper/agent-host/src/stream/message.h"
#include "helper/agent-host/src/turn/subagent_calls.h"
#include "helper/agent-host/src/turn/tool_status.h"
#include "helper/agent-host/src/turn/usage.h"

namespace palvenor::agent {

namespace {

bool holds_something(ChatMessage const& m) {
    auto const* content = json::member(m, "content");
    auto const* thinking = json::member(m, "thinking");
    auto const* tools = json::member(m, "acp_tools");
    bool const text = content != nullptr && content->is_string() && !content->get_ref<std::string const&>().empty();
    bool const thoughts = thinking != nullptr && json::is_set(*thinking);
    bool const calls = tools != nullptr && tools->is_array() && !tools->empty();
    return text || thoughts || calls;
}

bool goes_to_holder(json::Value const& update) {
    auto const kind = json::text_or_empty(update, "sessionUpdate");
    if (kind == "tool_call_update") return true;
    return kind == "tool_call" && json::text_or_empty(update, "toolCallId").starts_with(kSubagentToolPrefix);
}

}  // namespace

ChatMessage new_turn_message(json::Value const& author) {
    auto m = new_streaming_message();
    m["cid"] = new_local_id();
    m["by"] = author;
    return m;
}

void start_fresh_message(std::vector<ChatMessage>& messages, std::string& cid, json::Value const& author) {
    auto fresh = new_turn_message(author);
    if (auto* old = message_by_cid(messages, cid)) {
        json::swap_remove(*old, "streaming");
        auto const* plan = json::member(*old, "acp_plan");
        if (plan != nullptr && plan->is_array() && !plan->empty()) {
            fresh["acp_plan"] = *plan;
            json::swap_remove(*old, "acp_plan");
        }
        if (!holds_something(*old)) {
            auto const index = static_cast<std::size_t>(old - messages.data());
            messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    cid = message_cid(fresh);
    messages.push_back(std::move(fresh));
}

AppliedUpdates apply_session_update(Turn& turn, StreamTarget& target, json::Value const& params, std::int64_t now) {
    static json::Value const null_value;
    auto const* update_field = json::member(params, "update");
    auto const& update = update_field != nullptr ? *update_field : null_value;
    bool const from_child = !json::text_or_empty(params, "childSessionId").empty();
    RoutedUpdates routed;
    bool fresh_first = false;
    {
        std::lock_guard lock(turn.mutex);
        turn.state.last_update_ms = now;
        if (!from_child) {
            if (json::text_or_empty(update, "sessionUpdate") == "usage_update" && turn.session) {
                std::lock_guard session_lock(turn.session->mutex);
                parse_usage_meta(turn.state.usage, update, turn.session->state.last_cost);
            }
            if (tool_call_finished(update)) turn.state.usage.new_segment = true;
        }
        if (is_subagent_notification(params)) routed = route_subagent_update(turn.state.subagents, params);
        else routed.updates.push_back(update);
        fresh_first = turn.state.new_message && !routed.updates.empty();
        if (fresh_first) turn.state.new_message = false;
    }
    auto& messages = *target.messages;
    if (fresh_first) start_fresh_message(messages, *target.cid, target.author);
    AppliedUpdates out;
    std::vector<std::string> refresh = routed.touched;
    for (auto const& u : routed.updates) {
        std::string where = *target.cid;
        auto const id = std::string(json::text_or_empty(u, "toolCallId"));
        if (goes_to_holder(u)) {
            if (auto holder = message_holding_tool_call(messages, *target.cid, id)) where = *holder;
        }
        auto* message = message_by_cid(messages, where);
        if (message == nullptr) continue;
        if (id.starts_with(kSubagentToolPrefix)) refresh.push_back(id);
        if (!handle_session_update(*message, u)) continue;
        out.changed = true;
        if (tool_call_finished(u)) out.tool_finished = true;
        if (auto done = apply_tool_call_update(turn, *message, u, now)) {
            std::lock_guard lock(turn.mutex);
            set_subagent_duration(turn.state.subagents, done->first, done->second);
        }
    }
    std::sort(refresh.begin(), refresh.end());
    refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
    for (auto const& id : refresh) {
        std::optional<json::Value> facts;
        {
            std::lock_guard lock(turn.mutex);
            facts = subagent_facts(turn.state.subagents, id);
        }
        if (!facts) continue;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            auto* entry = tool_entry_by_id(*it, id);
            if (entry == nullptr) continue;
            if (!entry->contains("sub") || (*entry)["sub"] != *facts) {
                (*entry)["sub"] = *facts;
                out.changed = true;
            }
            break;
        }
    }
    return out;
}

}  // namespace palvenor::agent
