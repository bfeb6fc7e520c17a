/*
 * Builds the short summary of a subagent item for display and offers two list helpers, one picking
 * a record by id and one removing messages by cid. The summary copies texts, times and counts from
 * the item and its "sub" object, then searches the turn's list for the newest child still at work
 * to name the current step. Fields that are missing become empty texts or zero, so a reader finds
 * the same keys whatever the item holds. No state is kept between calls.
 */
#include "helper/agent-host/src/chat/thread/items.h"

#include <algorithm>

#include "helper/agent-host/src/base/values.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// Trimming comes first, so leading white space uses up none of the cap.
std::string cut_trimmed(std::string_view text) { return truncate_chars(text::trim_white_space(text), kItemTextCap); }

bool at_work(std::string_view status) { return status == "in_progress" || status == "pending"; }

json::Value time_text(json::Value const& item, std::string_view key) {
    if (auto ms = member_i64(item, key)) return iso_timestamp_ms(*ms);
    return "";
}

std::uint64_t count_of(json::Value const& sub, std::string_view key) {
    return json::usable_count(json::member_or_null(sub, key)).value_or(0);
}

}  // namespace

json::Value thread_item_json(json::Value const& item, std::vector<json::Value> const& all) {
    auto const id = json::text_or_empty(item, "id");
    std::string step;
    // Walks from the newest entry back. With children A (in_progress), B (pending) and C
    // (finished) in that order, C is skipped and B gives the step, its command being preferred
    // over its title.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto const& parent = json::member_or_null(*it, "parent");
        if (!parent.is_string() || parent.get_ref<std::string const&>() != id) continue;
        if (!at_work(json::text_or_empty(*it, "status"))) continue;
        auto const command = json::text_or_empty(*it, "command");
        step = cut_trimmed(!command.empty() ? command : json::text_or_empty(*it, "title"));
        break;
    }
    auto const& sub = json::member_or_null(item, "sub");
    auto const status = json::text_or_empty(item, "status");
    json::Value out = json::Value::object();
    out["id"] = cut_trimmed(id);
    out["title"] = cut_trimmed(json::text_or_empty(item, "title"));
    out["type"] = cut_trimmed(json::text_or_empty(sub, "type"));
    out["model"] = cut_trimmed(json::text_or_empty(sub, "model"));
    out["status"] = std::string(status);
    out["since"] = time_text(item, "at");
    out["ended"] = time_text(item, "end");
    out["tokens"] = count_of(sub, "tokens");
    out["tools"] = count_of(sub, "tools");
    // An item that is itself no longer at work shows no step, even if a child still has a working
    // status.
    out["doing"] = at_work(status) ? step : std::string();
    return out;
}

std::optional<json::Value> find_by_id(std::vector<json::Value> values, std::string const& id) {
    // The list is taken by value, so the match can be moved out instead of copied.
    for (auto& value : values) {
        auto const& v = json::member_or_null(value, "id");
        if (v.is_string() && v.get_ref<std::string const&>() == id) return std::move(value);
    }
    return std::nullopt;
}

void drop_messages_in_sets(std::vector<ChatMessage>& messages, std::set<std::string> const& first,
                           std::set<std::string> const& second) {
    std::erase_if(messages, [&](ChatMessage const& m) {
        // A message without a text cid counts as "", so it goes only if one of the sets holds the
        // empty text.
        auto const cid = message_cid(m);
        return first.contains(cid) || second.contains(cid);
    });
}

}  // namespace palvenor::agent
