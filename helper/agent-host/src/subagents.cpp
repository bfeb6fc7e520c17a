/*
 * Turns the notifications of an agent's child sessions into tool-call updates for the parent's
 * message, and keeps per-child facts beside them. `route_subagent_update` dispatches on the
 * update's kind: announcements go to `apply_subagent_update`, messages to `session_message`, and
 * the rest is handled against the child's state. The tracker is shared by these routines and must
 * live for the whole turn. An announcement has to come first, since updates of an untracked child
 * yield an empty result. Callers get the updates to merge and, separately, the tool ids whose
 * facts they should read again.
 */
#include "helper/agent-host/src/subagents.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "helper/agent-host/src/base/values.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// Session "s1" gives "sub:s1". Each update about a subagent must use this same id, because entries
// are merged by tool-call id.
std::string tool_id(std::string_view session) { return fmt::format("{}{}", kSubagentToolPrefix, session); }

json::Value parent_meta(std::string_view parent_tool) {
    return json::Value::object({{"claudeCode", json::Value::object({{"parentToolUseId", std::string(parent_tool)}})}});
}

// The status of an announcement's state, or nothing.
std::optional<std::string> announced_status(json::Value const& update) {
    auto const& state = json::member_or_null(update, "state");
    std::string st, reason;
    if (state.is_object()) {
        st = json::text_or_empty(state, "state");
        // A "stopReason" inside the state object wins over the one on the update, which is read
        // only when the object has no such member.
        auto const* own = json::member(state, "stopReason");
        reason = own != nullptr ? json::text_or_empty(state, "stopReason") : json::text_or_empty(update, "stopReason");
    } else if (state.is_string()) {
        st = state.get<std::string>();
        reason = json::text_or_empty(update, "stopReason");
    } else {
        return std::nullopt;
    }
    if (st == "running" || st == "requires_action") return "in_progress";
    // An idle child has ended its work: "idle" with "refusal" gives "failed", while "idle" with no
    // reason, or one not listed here, gives "completed".
    if (st == "idle") return reason == "error" || reason == "refusal" || reason == "cancelled" ? "failed" : "completed";
    return std::nullopt;
}

// A child's tool call hung under its subagent's entry. A "_meta" or "claudeCode" that is neither an
// object nor null is replaced by an object holding the link: the call stays visible under its
// subagent rather than being lost.
json::Value linked_tool_call(json::Value const& update, std::string const& tid) {
    json::Value copy = update;
    auto& meta = copy["_meta"];
    if (!meta.is_object()) meta = json::Value::object();
    auto& claude = meta["claudeCode"];
    if (!claude.is_object()) claude = json::Value::object();
    // Overwrites a parent link the call already carried, so the child's calls hang directly under
    // its entry; other members of "_meta" and "claudeCode" are kept.
    claude["parentToolUseId"] = tid;
    return copy;
}

RoutedUpdates session_message(SubagentTracker& tracker, json::Value const& update) {
    std::string const recipient(json::text_or_empty(update, "recipientSessionId"));
    std::string const sender(json::text_or_empty(update, "senderSessionId"));
    auto const& content = json::member_or_null(update, "content");
    // Brings the content to one array form: null becomes an empty array and a single block an
    // array of one, so `content_texts` can walk it.
    json::Value items = content.is_null() ? json::Value::array()
                        : content.is_array() ? content
                                             : json::Value::array({content});
    auto const texts = content_texts(items);
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) text += '\n';
        text += texts[i];
    }
    if (text.empty()) return {};
    bool to_subagent;
    std::string id;
    // The recipient is tried first, so a message between two tracked subagents shows only in the
    // recipient's entry.
    if (tracker.subagents.contains(recipient)) to_subagent = true, id = recipient;
    else if (tracker.subagents.contains(sender)) to_subagent = false, id = sender;
    else return {};
    // Drops a message delivered twice. Message "m1" sent to "s2" is remembered as "m1>s2:true".
    // The key is stored only after the text and the subagent are known, so a message dropped for
    // lack of either can still be shown later. Messages without an id are not checked for repeats.
    if (auto const message_id = json::text_or_empty(update, "messageId"); !message_id.empty()) {
        auto key = fmt::format("{}>{}:{}", message_id, id, to_subagent ? "true" : "false");
        if (!tracker.seen_messages.insert(std::move(key)).second) return {};
    }
    auto const& state = tracker.subagents.at(id);
    auto const tid = tool_id(id);
    json::Value u = json::Value::object();
    // A message to the subagent is sent as a full tool_call that repeats the title, status and
    // parent link held in the tracker; one from it needs only the new content.
    if (to_subagent) {
        u["sessionUpdate"] = "tool_call";
        u["toolCallId"] = tid;
        u["kind"] = "think";
        u["title"] = state.title;
        u["content"] = text_content_block(text);
        if (!state.status.empty()) u["status"] = state.status;
        if (!state.parent.empty()) u["_meta"] = parent_meta(tool_id(state.parent));
    } else {
        u["sessionUpdate"] = "tool_call_update";
        u["toolCallId"] = tid;
        u["content"] = text_content_block(text);
    }
    RoutedUpdates out;
    out.updates.push_back(std::move(u));
    return out;
}

}  // namespace

SubagentTracker new_subagent_tracker() { return {}; }

std::vector<std::string> content_texts(json::Value const& values) {
    std::vector<std::string> out;
    if (!values.is_array()) return out;
    for (auto const& v : values) {
        // The view borrows from `v`, so the text is copied into `out` within the same pass.
        std::string_view t = v.is_string() ? std::string_view(v.get_ref<std::string const&>()) : json::text_or_empty(v, "text");
        if (text::trim_white_space(t).empty()) continue;
        out.emplace_back(t);
    }
    return out;
}

json::Value text_content_block(std::string_view text) {
    json::Value block = json::Value::object();
    block["type"] = "text";
    block["text"] = std::string(text);
    json::Value item = json::Value::object();
    item["type"] = "content";
    item["content"] = std::move(block);
    return json::Value::array({std::move(item)});
}

RoutedUpdates apply_subagent_update(SubagentTracker& tracker, std::string_view parent, json::Value const& update) {
    std::string const sid(json::text_or_empty(update, "sessionId"));
    if (sid.empty()) return {};
    // A child whose parent is not tracked is ignored, so a parent link is never made to a subagent
    // that was not announced.
    if (!parent.empty() && !tracker.subagents.contains(std::string(parent))) return {};
    auto const tid = tool_id(sid);
    auto const status = announced_status(update);
    RoutedUpdates out;
    if (auto it = tracker.subagents.find(sid); it != tracker.subagents.end()) {
        auto& state = it->second;
        auto const description = json::trimmed_or_empty(update, "description");
        // The first non-empty description is kept as the type; later ones don't replace it. This
        // can touch the entry even when the early return below leaves no update to send.
        if (!state.facts.contains("type") && !description.empty()) {
            state.facts["type"] = description;
            out.touched.push_back(tid);
        }
        auto const title = json::trimmed_or_empty(update, "title");
        if (title.empty() && !status) return out;
        json::Value u = json::Value::object();
        u["sessionUpdate"] = "tool_call_update";
        u["toolCallId"] = tid;
        // An empty title or unknown status leaves the stored value alone, so a partial
        // announcement can't erase what is known.
        if (!title.empty()) {
            state.title = title;
            u["title"] = title;
        }
        if (status) {
            state.status = *status;
            u["status"] = *status;
        }
        out.updates.push_back(std::move(u));
        return out;
    }
    auto const description = json::trimmed_or_empty(update, "description");
    auto title = json::trimmed_or_empty(update, "title");
    // The title falls back to the description, then to "Subagent", so the entry is never untitled.
    if (title.empty()) title = description.empty() ? std::string("Subagent") : description;
    SubagentState state;
    state.parent = std::string(parent);
    state.title = title;
    state.status = status.value_or("");
    if (!description.empty()) state.facts["type"] = description;
    tracker.subagents.emplace(sid, std::move(state));
    // Reached only for an id not yet in the map, so `order` lists each subagent once, in order of
    // announcement.
    tracker.order.push_back(sid);
    json::Value u = json::Value::object();
    u["sessionUpdate"] = "tool_call";
    u["toolCallId"] = tid;
    u["kind"] = "think";
    u["title"] = title;
    if (status) u["status"] = *status;
    if (!parent.empty()) u["_meta"] = parent_meta(tool_id(parent));
    out.updates.push_back(std::move(u));
    out.touched.push_back(tid);
    return out;
}

RoutedUpdates route_subagent_update(SubagentTracker& tracker, json::Value const& params) {
    auto const& update = json::member_or_null(params, "update");
    std::string const child(json::text_or_empty(params, "childSessionId"));
    auto const kind = json::text_or_empty(update, "sessionUpdate");
    // For an announcement the child session is the parent of the one announced, whose own id is in
    // the update; for the kinds handled below it is the subagent itself.
    if (kind == "subagent_update") return apply_subagent_update(tracker, child, update);
    if (kind == "session_message") return session_message(tracker, update);
    auto it = tracker.subagents.find(child);
    if (it == tracker.subagents.end()) return {};
    auto& state = it->second;
    auto const tid = tool_id(child);
    RoutedUpdates out;
    if (kind == "tool_call") {
        auto const* call_id = json::member(update, "toolCallId");
        // Counts distinct ids: calls "a", "b", "a" give 2 tools. A repeated call, or one without a
        // text id, is still passed on.
        if (call_id != nullptr && call_id->is_string() && state.tool_ids.insert(call_id->get<std::string>()).second) {
            state.facts["tools"] = static_cast<std::uint64_t>(state.tool_ids.size());
            out.touched.push_back(tid);
        }
        out.updates.push_back(linked_tool_call(update, tid));
    } else if (kind == "tool_call_update") {
        out.updates.push_back(update);
    } else if (kind == "usage_update") {
        auto used = json::number(json::member_or_null(update, "used"));
        // Negative, infinite and NaN values are refused before the conversion to an unsigned
        // integer. The accepted figure replaces the previous one instead of adding to it.
        if (!used || !std::isfinite(*used) || *used < 0) return {};
        state.facts["tokens"] = json::rounded_u64(*used);
        out.touched.push_back(tid);
    } else if (kind == "config_option_update") {
        auto const& options = json::member_or_null(update, "configOptions");
        if (!options.is_array()) return {};
        for (auto const& o : options) {
            // The first option whose category or id is "model" decides; if its value is empty, the
            // search stops and the known model stays.
            if (json::text_or_empty(o, "category") != "model" && json::text_or_empty(o, "id") != "model") continue;
            auto const value = json::text_or_empty(o, "currentValue");
            if (value.empty()) return {};
            state.facts["model"] = std::string(value);
            out.touched.push_back(tid);
            return out;
        }
        return {};
    }
    return out;
}

bool status_is_active(json::Value const& item) {
    if (!item.is_object()) return false;
    auto const it = item.find("status");
    if (it == item.end() || !it->is_string()) return false;
    auto const& status = it->get_ref<std::string const&>();
    return status == "pending" || status == "in_progress";
}

bool by_activity_then_newest(json::Value const& a, json::Value const& b) {
    bool const active_a = status_is_active(a), active_b = status_is_active(b);
    if (active_a != active_b) return active_a;
    // The strict comparison makes equal items compare false both ways, as sorting requires. An
    // active item at 5 precedes a finished one at 9; among finished ones, 9 precedes 5.
    return member_i64(a, "at").value_or(0) > member_i64(b, "at").value_or(0);
}

}  // namespace palvenor::agent
