/*
 * Finds tool entries in chat messages, stamps their times and subagent facts, and runs the task
 * that reports a turn's records to the card. An update reaches `apply_tool_call_update` with the
 * message that holds its entry; the times and facts go into that entry, and the id of a subagent
 * call also goes into the turn state. The writer takes records from its queue one by one, so they
 * are sent in order, and leaves a refused progress record in the turn state for
 * `take_due_turn_notice`. Both functions take the turn lock themselves.
 */
#include "helper/agent-host/src/turn/tool_status.h"

#include <algorithm>
#include <utility>

#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/stream/tools.h"
#include "helper/agent-host/src/turn/state.h"
#include "helper/agent-host/src/turn/subagent_calls.h"

namespace palvenor::agent {

json::Value const* tool_entry_by_id(json::Value const& message, std::string_view id, ToolEntryIndex* index) {
    auto const* tools = json::member(message, "acp_tools");
    return tools != nullptr ? find_tool_entry(*tools, id, index) : nullptr;
}
json::Value* tool_entry_by_id(json::Value& message, std::string_view id, ToolEntryIndex* index) {
    return const_cast<json::Value*>(tool_entry_by_id(std::as_const(message), id, index));
}

bool message_has_tool_call(json::Value const& message, std::string_view id, ToolEntryIndex* index) {
    return tool_entry_by_id(message, id, index) != nullptr;
}

namespace {
// The message's tool entry index among `indexes`, or none without them.
ToolEntryIndex* tool_status_index_of(ToolEntryIndexes* indexes, ChatMessage const& message,
                                     std::vector<ChatMessage> const& messages) {
    return indexes != nullptr ? &indexes->of(json::text_or_empty(message, "cid"), messages) : nullptr;
}
}  // namespace

// An empty result has two meanings: the streamed message `cid` already holds the call, or no
// message does. Otherwise the newest message with a matching entry is named.
std::optional<std::string> message_holding_tool_call(std::vector<ChatMessage> const& messages, std::string_view cid,
                                                     std::string_view id, ToolEntryIndexes* indexes) {
    if (auto const* streamed = message_by_cid(messages, cid);
        streamed && message_has_tool_call(*streamed, id, tool_status_index_of(indexes, *streamed, messages)))
        return std::nullopt;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        auto const* tools = json::member(*it, "acp_tools");
        if (tools == nullptr || !tools->is_array() || tools->empty()) continue;
        if (find_tool_entry(*tools, id, tool_status_index_of(indexes, *it, messages))) return message_cid(*it);
    }
    return std::nullopt;
}

// Judges the update alone: one without a status does not count as finished, even if its entry
// already is.
bool tool_call_finished(json::Value const& update) {
    auto const kind = json::text_or_empty(update, "sessionUpdate");
    if (kind != "tool_call" && kind != "tool_call_update") return false;
    auto const status = json::text_or_empty(update, "status");
    return status == "completed" || status == "failed";
}

// The entry must already exist, and the update's status must already be in it, since the finish is
// read from the entry. The caller must not hold the turn lock, which is not recursive. A duration
// is returned only by the call that writes "end", so a repeated "completed" gives nothing.
std::optional<std::pair<std::string, std::int64_t>> apply_tool_call_update(Turn& turn, json::Value& message,
                                                                           json::Value const& update, std::int64_t now,
                                                                           ToolEntryIndex* index) {
    std::string const id(json::text_or_empty(update, "toolCallId"));
    if (id.empty()) return std::nullopt;
    auto facts = claude_subagent_facts(update);
    auto* entry = tool_entry_by_id(message, id, index);
    if (!entry) return std::nullopt;
    if (!entry->contains("at")) (*entry)["at"] = now;

    std::optional<std::int64_t> duration;
    auto const status = json::text_or_empty(*entry, "status");
    if ((status == "completed" || status == "failed") && !entry->contains("end")) {
        (*entry)["end"] = now;
        // Started at 1000 and finished at 4500 gives 3500. An entry first seen already finished
        // got its "at" just above, so it gives 0.
        duration = now - member_i64(*entry, "at").value_or(now);
    }

    if (facts) {
        if (!entry->contains("sub")) (*entry)["sub"] = json::Value::object();
        auto& sub = (*entry)["sub"];
        // Facts are merged key by key, so a model named in the response replaces the one from the
        // call, while the type stays.
        if (sub.is_object())
            for (auto const& [key, value] : facts->second.items()) sub[key] = value;
        std::lock_guard lock(turn.mutex);
        auto& ids = turn.state.subagent_tool_ids;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }

    if (duration && !id.starts_with("sub:")) {
        // Runs after the merge so that a run time reported by the agent takes precedence over the
        // measured one.
        if (auto sub = entry->find("sub"); sub != entry->end() && sub->is_object() && !sub->contains("ms"))
            (*sub)["ms"] = *duration;
    }
    if (!duration) return std::nullopt;
    return std::pair{id, *duration};
}

// The start comes last because `turn_record_writer` recognises a run by the ":" and start time
// that end a record's "turn"; the text may contain colons itself.
std::string turn_id(std::string_view text, std::int64_t start) {
    return std::string(text) + ":" + std::to_string(start);
}

// Holds the turn only weakly, so a writer waiting for records does not keep it alive. It ends when
// `receive` yields nothing.
Task<void> turn_record_writer(Channel<json::Value>::Receiver records, std::string card_id, TurnJobsHandle jobs,
                              std::weak_ptr<Turn> turn) {
    for (;;) {
        auto record = co_await records.receive();
        if (!record) co_return;
        bool const progress = !record->contains("tokens");
        auto sent = co_await jobs->report_task_usage(card_id, *record);
        // Only a progress record, one without "tokens", that was refused with 404 is kept for
        // later; other failures are not retried.
        if (sent || sent.error() != 404 || !progress) continue;
        auto const owner = turn.lock();
        if (!owner || !owner->chat) continue;
        std::lock_guard lock(owner->mutex);
        auto& state = owner->state;
        auto const marker = ":" + std::to_string(state.since);
        // A new run may have begun during the call, so the record must end with the current run's
        // start. Once a deferred record has been taken for delivery, a further refusal is dropped,
        // which prevents an endless loop.
        if (json::text_or_empty(*record, "turn").ends_with(marker) && !state.deferred_delivered) {
            state.deferred_result = std::move(*record);
            // Due at once: the next `take_due_turn_notice` with a current time takes it.
            state.deferred_due = Clock::now();
        }
    }
}

}  // namespace palvenor::agent
