#pragma once
// The stored form of a chat message: the six keys a message record holds ("role", "kind", "content",
// "tool_log", "actions", "extra"). The least form, without the budget cuts, until compaction lands.
#include <cstddef>
#include <string>

#include "platform/json.h"

namespace palvenor::agent {

struct HistoryBudget {
    std::size_t total = 0;
    std::size_t item = 0;
    bool streaming = false;
};
inline constexpr HistoryBudget kStoredBudget{190000, 20000, false};
inline constexpr HistoryBudget kStreamingBudget{32000, 8000, true};

json::Value compact_history(json::Value const& message, std::size_t total_budget, std::size_t item_budget,
                            bool streaming);
inline json::Value compact_history(json::Value const& message, HistoryBudget budget) {
    return compact_history(message, budget.total, budget.item, budget.streaming);
}
std::string history_json(json::Value const& message);
std::string json_text(json::Value const& value);

}  // namespace palvenor::agent
