#pragma once
// The replay of a chat's history for a newly opened agent session: the conversation as plain user and
// assistant turns, newest kept within a budget. Questions the agent asked and actions it proposed
// become a sentence in the agent's voice, appended to its turn, saying how the person responded.
// Callers hold the chat thread's lock while the turns are built; nothing here keeps state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// What the replay may cost: each turn counts 16 plus the UTF-16 length of its content.
inline constexpr std::size_t kReplayBudget = 200000;
inline constexpr std::size_t kReplayTurnCost = 16;

// {"role": "user" or "assistant", "content": a text that is not blank}, in this order.
using ReplayTurn = json::Value;

struct Replay {
    std::vector<ReplayTurn> turns;  // oldest first
    std::size_t dropped = 0;        // older turns the budget left out
};

// The thread's messages (thread order) as turns: trailing user turns are dropped uncounted, then the
// newest turns are kept while the budget holds. `leave_out`: the cid of a message passed over.
Replay replay_turns(std::vector<json::Value> const& messages, std::optional<std::string_view> leave_out = {});

// One message as a turn; nothing for other roles and for a blank content.
std::optional<ReplayTurn> turn_from_message(json::Value const& message);
// The sentence for an asked question or a proposed action; "" when there is none.
std::string question_summary(json::Value const& message);
// The sentence for an asked question; "" for anything else, an open one or an expired one.
std::string ask_summary(json::Value const& message);
// Each question's "prompt" ("" where it has none), in order.
std::vector<std::string> collect_prompts(json::Value const& questions);
// Whether the option's "value" equals the answer as a JSON value (1 never equals 1.0).
bool option_with_value(json::Value const& answer, json::Value const& option);
// The label of the option whose value is the item, else the item as text.
std::string answer_item_label(json::Value const& question, json::Value const& item);

}  // namespace palvenor::agent
