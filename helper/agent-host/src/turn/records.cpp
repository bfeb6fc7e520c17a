/*
 * Turns the state of a turn into small JSON records: a live status and a result. For the status,
 * turn_tools_plan_json reads the session snapshot, then the turn's state under its mutex, then the
 * messages under the thread lock, and hands the copies to turn_record_json, which takes no lock.
 * The result builders read what the caller passes in, so guarding that state is the caller's part.
 * Facts that are not known, such as the cost, are left out instead of written as null.
 */
#include "helper/agent-host/src/turn/records.h"

#include <algorithm>

#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/chat/thread/items.h"
#include "helper/agent-host/src/subagents.h"
#include "helper/agent-host/src/turn/subagent_calls.h"
#include "helper/agent-host/src/turn/text_caps.h"
#include "helper/agent-host/src/turn/tool_status.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

// Trimmed before the cut, so that leading blanks do not use up the limit.
std::string capped(std::string_view text) { return truncate_chars(text::trim_white_space(text), kStatusTextCap); }

// A step's text: its command when there is one, else its title.
std::string step_text(json::Value const& entry) {
    auto const command = json::text_or_empty(entry, "command");
    return capped(command.empty() ? json::text_or_empty(entry, "title") : command);
}

// Searches from the newest step back and passes over steps that carry a "parent". With A done, B
// active and C active under B, the text is B's. Empty when no such step is active.
std::string doing_text(std::vector<json::Value> const& tools) {
    for (auto it = tools.rbegin(); it != tools.rend(); ++it)
        if (status_is_active(*it) && !(it->is_object() && it->contains("parent"))) return step_text(*it);
    return std::string();
}

// The sorted items are pointers into `tools`, which must stay unchanged meanwhile. Sorting comes
// before the cut so that the entries dropped are the last in rank.
json::Value subagent_items(std::vector<json::Value> const& tools) {
    auto subs = subagent_tool_items(tools);
    std::stable_sort(subs.begin(), subs.end(),
                     [](json::Value const* a, json::Value const* b) { return by_activity_then_newest(*a, *b); });
    if (subs.size() > kTurnStatusSubagents) subs.resize(kTurnStatusSubagents);
    json::Value items = json::Value::array();
    for (auto const* entry : subs) items.push_back(thread_item_json(*entry, tools));
    return items;
}

}  // namespace

json::Value turn_record_json(TurnStatusInput const& input) {
    json::Value record = json::Value::object();
    record["since"] = iso_timestamp_ms(input.since);
    record["last_at"] = iso_timestamp_ms(input.last_at);
    record["doing"] = doing_text(input.tools);
    record["model"] = capped(input.usage.model.empty() ? std::string_view(input.model) : input.usage.model);
    record["effort"] = capped(input.effort);
    record["tokens"] = tokens_json(input.usage);
    record["billing"] = input.billing;
    if (auto const& context = input.usage.context) {
        json::Value used = json::Value::object();
        used["used"] = context->first;
        used["size"] = context->second;
        record["context"] = std::move(used);
    }
    if (auto const cost = shown_cost_usd(input.usage, input.billing)) record["cost_usd"] = *cost;
    // Three entries of which one is "completed" give done 1 and total 3; a missing or other status
    // counts towards the total only.
    if (input.plan && input.plan->is_array() && !input.plan->empty()) {
        std::uint64_t done = 0;
        for (auto const& entry : *input.plan)
            if (json::text_or_empty(entry, "status") == "completed") ++done;
        json::Value plan = json::Value::object();
        plan["done"] = done;
        plan["total"] = input.plan->size();
        record["plan"] = std::move(plan);
    }
    if (input.waiting) record["waiting"] = *input.waiting;
    record["subagents"] = subagent_items(input.tools);
    // Entries go one at a time from the end, the lowest in rank, and the whole record is measured
    // again after each. The loop also ends when the list is empty, so the limit shortens this list
    // and no other field.
    while (json::write_compact(record).size() > kTurnStatusBytes && !record["subagents"].empty())
        record["subagents"].erase(record["subagents"].size() - 1);
    return record;
}

// Describes a turn that is still running, so tokens, cost and duration are absent. The turn id is
// formed from thread text and start time, as in build_turn_result.
json::Value short_turn_result(std::string_view agent_id, std::string_view kickoff_id, std::string_view thread_text,
                              std::int64_t started_ms, std::string_view model, std::string_view billing) {
    json::Value result = json::Value::object();
    result["agent_id"] = std::string(agent_id);
    result["kickoff_id"] = std::string(kickoff_id);
    result["turn"] = turn_id(thread_text, started_ms);
    result["model"] = std::string(model);
    result["billing"] = std::string(billing);
    result["ended"] = false;
    return result;
}

json::Value build_turn_result(TurnState const& state, std::string_view agent_id, std::string_view kickoff_id,
                              std::string_view thread_text, std::string_view model_setting, bool ended) {
    json::Value result = json::Value::object();
    result["agent_id"] = std::string(agent_id);
    result["kickoff_id"] = std::string(kickoff_id);
    result["turn"] = turn_id(thread_text, state.since);
    result["model"] = truncate_chars(resolved_model(state, model_setting), kStatusTextCap);
    result["billing"] = state.billing;
    result["tokens"] = tokens_json(state.usage);
    result["models"] = models_json(state.usage);
    result["subagents"] = state.subagents.order.size() + state.subagent_tool_ids.size();
    // The wall clock can be set back during a turn, so a negative duration is raised to 0.
    result["duration_ms"] = std::max<std::int64_t>(now_ms() - state.since, 0);
    result["ended"] = ended;
    if (auto const cost = shown_cost_usd(state.usage, state.billing)) result["cost_usd"] = *cost;
    return result;
}

// A "decided" that is present but not set still counts as open. permission_wait writes "expired"
// there when the time limit has passed.
bool is_pending_approval(ChatMessage const& message) {
    auto const kind = json::text_or_empty(message, "kind");
    if (kind != "ask" && kind != "approval") return false;
    auto const* acp = json::member(message, "acp");
    if (!acp || !json::is_set(*acp)) return false;
    auto const* decided = json::member(message, "decided");
    return !decided || !json::is_set(*decided);
}

// The newest open message wins. One with "sending" set is passed over and the search goes on: an
// open approval followed by an ask with "sending" set gives "permission".
std::optional<std::string> turn_waiting_kind(std::vector<ChatMessage> const& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!is_pending_approval(*it)) continue;
        if (auto const* sending = json::member(*it, "sending"); sending && json::is_set(*sending)) continue;
        return json::text_or_empty(*it, "kind") == "ask" ? "ask" : "permission";
    }
    return std::nullopt;
}

Task<std::optional<json::Value>> turn_tools_plan_json(TurnHandle turn) {
    auto const snapshot = session_snapshot(*turn->session);
    if (!snapshot.busy) co_return std::nullopt;
    TurnStatusInput input;
    std::string current;
    std::vector<std::string> cids;
    {
        // Copied out because the mutex must not be held while waiting for the thread lock. A
        // message may be gone by the time its id is looked up; it then adds no tools.
        std::lock_guard lock(turn->mutex);
        auto const& state = turn->state;
        input.usage = state.usage;
        input.billing = state.billing;
        input.since = state.since;
        input.last_at = state.last_update_ms;
        current = state.current_cid;
        cids = state.message_cids;
    }
    {
        auto locked = co_await lock_thread(turn->chat);
        auto const& messages = locked->messages;
        // Tools are collected in the order of the turn's message ids, which lets doing_text find
        // the newest step from the end.
        for (auto const& cid : cids) {
            auto const* message = message_by_cid(messages, cid);
            auto const* tools = message ? json::member(*message, "acp_tools") : nullptr;
            if (tools && tools->is_array())
                for (auto const& entry : *tools) input.tools.push_back(entry);
        }
        // The plan comes from the current message alone; an empty one counts as none.
        if (auto const* message = message_by_cid(messages, current)) {
            auto const* plan = json::member(*message, "acp_plan");
            if (plan && plan->is_array() && !plan->empty()) input.plan = *plan;
        }
        input.waiting = turn_waiting_kind(messages);
    }
    input.model = snapshot.model;
    input.effort = snapshot.effort;
    co_return turn_record_json(input);
}

}  // namespace palvenor::agent
