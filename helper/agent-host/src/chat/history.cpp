/*
 * Shapes a chat message into a stored form with bounded texts and lists. compact_history settles
 * an open question first, lifts the fixed members out of a working copy, caps the long ones, and
 * keeps whatever is left as "extra". If that remainder is over budget it is cut in stages, with a
 * running size adjusted along the way and a true measurement at the end. Sizes come from
 * json_text, so a value that cannot be written counts as zero bytes. No state is kept between
 * calls.
 */
#include "helper/agent-host/src/chat/history.h"

#include <algorithm>
#include <cstdint>

#include "platform/text.h"

namespace palvenor::agent {
namespace {

bool kind_is(json::Value const& kind, std::initializer_list<std::string_view> names) {
    if (!kind.is_string()) return false;
    auto const& k = kind.get_ref<std::string const&>();
    return std::find(names.begin(), names.end(), k) != names.end();
}

bool truthy_member(json::Value const& map, std::string_view key) {
    auto const* v = json::member(map, key);
    return v && json::is_set(*v);
}

// Takes `key` out of `map` (last member moved into its place); null when it was not there.
json::Value remove_member(json::Value& map, std::string_view key) {
    // The value is moved out before the slot is removed, since swap_remove fills the slot with the
    // last member.
    json::Value out;
    if (auto it = map.find(key); it != map.end()) {
        out = std::move(*it);
        json::swap_remove(map, key);
    }
    return out;
}

// A count written as a whole number without fraction or exponent and not negative; else 0.
std::uint64_t earlier_count(json::Value const& map) {
    // A message read back from storage can carry the count of an earlier compaction, so the new
    // count is added to it and does not start afresh.
    auto const* v = json::member(map, "acp_tools_trimmed");
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
}

// Adds the difference of two sizes to a running size that never goes below zero.
void adjust(std::size_t& running, std::size_t before, std::size_t after) {
    // Both sizes are unsigned, so the smaller is taken from the larger; the clamp keeps the
    // running size from wrapping around.
    if (after >= before) running += after - before;
    else running -= std::min(running, before - after);
}

}  // namespace

std::string json_text(json::Value const& value) {
    try {
        return json::write_compact(value);
    } catch (...) {
        return {};
    }
}

// Writes the whole value out on every call, so a loop that measures pays for a full write at each
// step.
std::size_t json_size(json::Value const& value) { return json_text(value).size(); }

bool fits_json_budget(json::Value const& value, std::size_t limit) { return json_size(value) <= limit; }

std::string keep_tail_utf16(std::string_view text, std::size_t n) { return std::string(text::keep_tail_utf16(text, n)); }

json::Value settle_question_state(json::Value message) {
    if (!message.is_object()) return message;
    auto const& kind = json::member_or_null(message, "kind");
    if (!kind_is(kind, {"ask", "plan", "approval"})) return message;
    bool const decided = truthy_member(message, "decided");
    if (!truthy_member(message, "state") && decided) return message;
    // An ask or approval with both "acp" and "relay" stays open without a running turn; only its
    // "sending" mark is removed.
    if (kind_is(kind, {"ask", "approval"}) && truthy_member(message, "acp") && truthy_member(message, "relay") &&
        !decided) {
        json::swap_remove(message, "sending");
    } else if (truthy_member(message, "turn") && !decided) {
        // still open: the turn that asked is running
    } else if (!decided) {
        message["decided"] = "expired";
    }
    return message;
}

json::Value cap_log_value(json::Value value, std::size_t limit) {
    if (fits_json_budget(value, limit)) return value;
    if (!value.is_array()) return nullptr;
    // Each pass drops at least one entry, so the loop ends: 20 entries become 17, then 14, then
    // 12. If even the last entry is too large, the result is an empty list and not null.
    while (!value.empty()) {
        auto const n = value.size();
        auto const drop = (n + 7) / 8;
        value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(drop));
        if (fits_json_budget(value, limit)) break;
    }
    return value;
}

void trim_thinking(json::Value& map, std::size_t& running_size, std::size_t total_budget, std::size_t item_budget) {
    auto it = map.find("thinking");
    if (it == map.end() || !it->is_string() || running_size <= total_budget) return;
    auto const& old_text = it->get_ref<std::string const&>();
    if (text::utf16_length(old_text) <= item_budget) return;
    auto const before = json_size(*it);
    // The mark adds one UTF-16 unit to the budget: with 20000, a longer text becomes at most 20001
    // units. Cutting that result again drops the old mark and adds a new one, so it stays the
    // same. `old_text` refers to the member itself, hence the replacement is built in full before
    // it is assigned.
    json::Value cut = std::string(kCutMark) + keep_tail_utf16(old_text, item_budget);
    adjust(running_size, before, json_size(cut));
    *it = std::move(cut);
}

json::Value compact_history(json::Value const& message, std::size_t total_budget, std::size_t item_budget,
                            bool streaming) {
    // Settling works on a copy and must come before "kind" and "state" are removed, because it
    // reads both.
    json::Value rest = message.is_object() ? settle_question_state(message) : json::Value::object();
    remove_member(rest, "cid");
    remove_member(rest, "state");
    auto role = remove_member(rest, "role");
    auto kind = remove_member(rest, "kind");
    auto content = remove_member(rest, "content");
    auto tool_log = remove_member(rest, "tool_log");
    auto actions = remove_member(rest, "actions");

    json::Value out = json::Value::object();
    // A missing role is stored as an empty text, while a role given as null stays null.
    out["role"] = role.is_null() && !message.contains("role") ? json::Value("") : role;
    out["kind"] = json::is_set(kind) ? kind : json::Value("");

    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    // One unit is set aside for the mark, so a cut content has at most 95000 units with the mark
    // included.
    if (text::utf16_length(text) > kContentCapUtf16)
        text = std::string(kCutMark) + keep_tail_utf16(text, kContentCapUtf16 - 1);
    out["content"] = std::move(text);
    out["tool_log"] = json::is_set(tool_log) ? cap_log_value(std::move(tool_log), kToolLogCapBytes) : json::Value();
    out["actions"] = json::is_set(actions) ? cap_log_value(std::move(actions), kActionsCapBytes) : json::Value();

    if (rest.empty()) {
        out["extra"] = nullptr;
        return out;
    }
    std::size_t size = json_size(rest);
    if (size > total_budget) {
        // While streaming, the thinking text gives way before the tools' diffs and outputs;
        // otherwise it is cut after them. Each stage does nothing once the size is within budget.
        if (streaming) trim_thinking(rest, size, total_budget, item_budget);
        if (auto tools = rest.find("acp_tools"); tools != rest.end() && tools->is_array()) {
            for (auto& entry : *tools) {
                // Stripping starts at the front of the list and stops as soon as the budget is
                // met, so later entries keep their diff and output where possible.
                if (size <= total_budget) break;
                if (!entry.is_object() || !(truthy_member(entry, "diff") || truthy_member(entry, "output"))) continue;
                auto const before = json_size(entry);
                json::swap_remove(entry, "diff");
                json::swap_remove(entry, "output");
                adjust(size, before, json_size(entry));
            }
        }
        if (!streaming) trim_thinking(rest, size, total_budget, item_budget);
        if (auto tools = rest.find("acp_tools"); size > total_budget && tools != rest.end() && tools->is_array()) {
            std::size_t dropped = 0;
            while (size > total_budget && dropped < tools->size()) {
                // The added byte stands for the comma after the entry. With a budget of 190000, a
                // size of 190100 and entries of 60 bytes, two are dropped: 190100 - 122 = 189978.
                adjust(size, json_size((*tools)[dropped]) + 1, 0);
                ++dropped;
            }
            tools->erase(tools->begin(), tools->begin() + static_cast<std::ptrdiff_t>(dropped));
            auto const total = dropped + earlier_count(rest);
            // The bytes of this member are not added to `size`; the loop below measures the real
            // text again.
            rest["acp_tools_trimmed"] = total;
        }
        // The last resort drops the whole member with the longest value, the first one among
        // equals, and measures again. At worst "extra" ends as an empty object.
        while (!rest.empty() && !fits_json_budget(rest, total_budget)) {
            std::string largest;
            std::size_t largest_size = 0;
            bool first = true;
            for (auto const& [key, value] : rest.items()) {
                auto const s = json_size(value);
                if (first || s > largest_size) {
                    largest = key;
                    largest_size = s;
                    first = false;
                }
            }
            json::swap_remove(rest, largest);
        }
    }
    out["extra"] = std::move(rest);
    return out;
}

// Uses the full budget even for a message that is still streaming. Adopting a thread compares
// these texts to find out which side has changed.
std::string history_json(json::Value const& message) { return json_text(compact_history(message, kStoredBudget)); }

}  // namespace palvenor::agent
