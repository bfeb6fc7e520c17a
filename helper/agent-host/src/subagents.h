#pragma once
// Subagents: an agent's child sessions followed within one turn. Each announced child becomes a tool
// entry of kind "think" with the tool id "sub:" + its session id; its own tool calls hang under it, the
// messages sent to or by it become its entry's content, and its usage, model and tool count become its
// facts. Routing is pure over the turn's tracker and one notification; it writes no message itself.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

inline constexpr std::string_view kSubagentToolPrefix = "sub:";

struct SubagentState {
    std::string parent;  // the child session whose notification announced it; "" for the root
    std::string title;
    std::string status;  // "in_progress", "completed", "failed" or "" while unknown
    json::Value facts = json::Value::object();  // SubagentFacts: "type", "tools", "tokens", "model"
    std::set<std::string> tool_ids;
};

struct SubagentTracker {
    std::vector<std::string> order;
    std::map<std::string, SubagentState> subagents;
    std::set<std::string> seen_messages;
};

struct RoutedUpdates {
    std::vector<json::Value> updates;  // session updates for the parent's streamed message, in order
    std::vector<std::string> touched;  // subagent tool ids whose facts changed
};

SubagentTracker new_subagent_tracker();
// Routes the params of one session/update ("sessionId", "childSessionId" when routed, "update").
RoutedUpdates route_subagent_update(SubagentTracker& tracker, json::Value const& params);
// A subagent_update announcement; `parent` is the notification's child session id ("" for the root).
RoutedUpdates apply_subagent_update(SubagentTracker& tracker, std::string_view parent, json::Value const& update);
// The non-blank texts of strings and {"text"} values, in order, untrimmed.
std::vector<std::string> content_texts(json::Value const& values);
// [{"type": "content", "content": {"type": "text", "text": text}}]
json::Value text_content_block(std::string_view text);

// Whether an item's "status" is "pending" or "in_progress": a plan step or subagent still under way.
bool status_is_active(json::Value const& item);

// The order of a turn's subagent items: items whose "status" is "pending" or "in_progress" first,
// then the larger "at" (read by `member_i64`, else 0) first. True when `a` goes first; use with a stable
// sort so equal items keep their order.
bool by_activity_then_newest(json::Value const& a, json::Value const& b);

}  // namespace palvenor::agent
