#pragma once
// The stored form of a chat message: the six keys a message record holds ("role", "kind", "content",
// "tool_log", "actions", "extra"), every part within fixed budgets, the oldest and bulkiest parts cut
// first. Compaction never fails: whatever the message, a stored form comes out.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace palvenor::agent {

// The budgets of one compaction: the JSON size of "extra", the UTF-16 length a long thinking text is
// cut to, and whether the message is still streaming (its thinking is cut first then).
struct HistoryBudget {
    std::size_t total = 0;
    std::size_t item = 0;
    bool streaming = false;
};

// The full stored form, and the lighter one written while a message still streams.
inline constexpr HistoryBudget kStoredBudget{190000, 20000, false};
inline constexpr HistoryBudget kStreamingBudget{32000, 8000, true};

// Caps that hold under every budget.
inline constexpr std::size_t kContentCapUtf16 = 95000;
inline constexpr std::size_t kToolLogCapBytes = 95000;
inline constexpr std::size_t kActionsCapBytes = 19000;

// The mark left where a text was cut (U+2026).
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// The stored form of one message; the message itself is not changed.
json::Value compact_history(json::Value const& message, std::size_t total_budget, std::size_t item_budget,
                            bool streaming);
inline json::Value compact_history(json::Value const& message, HistoryBudget budget) {
    return compact_history(message, budget.total, budget.item, budget.streaming);
}

// The compact JSON text of the full stored form; equal messages give equal texts.
std::string history_json(json::Value const& message);

// The compact JSON text of a value (UTF-8, no white space, members in map order); the empty text
// should writing fail. Every JSON size here is the length of this text.
std::string json_text(json::Value const& value);
std::size_t json_size(json::Value const& value);
bool fits_json_budget(json::Value const& value, std::size_t limit);

// The end of a text within `n` UTF-16 code units, never splitting a character.
std::string keep_tail_utf16(std::string_view text, std::size_t n);

// A question message ("ask", "plan", "approval") as it is stored: one still open stays open, any
// other undecided one becomes decided "expired".
json::Value settle_question_state(json::Value message);

// The value when its JSON size is within `limit`; a list loses its oldest eighth (rounded up) pass by
// pass until it fits; any other value too large becomes null.
json::Value cap_log_value(json::Value value, std::size_t limit);

// Cuts a long "thinking" text of `map` to its last `item_budget` units while `running_size` is over
// `total_budget`, keeping `running_size` up to date.
void trim_thinking(json::Value& map, std::size_t& running_size, std::size_t total_budget, std::size_t item_budget);

}  // namespace palvenor::agent
