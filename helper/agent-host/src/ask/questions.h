#pragma once
// Questions from an agent's form elicitations: the requested JSON schema becomes an AskForm of up to
// 20 questions (kinds, prompts, headers, options, companion free-text fields, limits, defaults) inside
// a chat message of kind "ask". Pure functions over JSON values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace palvenor::agent {

using ChatMessage = json::Value;

inline constexpr std::size_t kAskQuestionsMax = 20;
inline constexpr std::size_t kAskOptionsMax = 30;
inline constexpr std::size_t kAskTextLimit = 2000;
inline constexpr std::size_t kAskPreviewLimit = 4000;
inline constexpr std::size_t kAskHeaderLimit = 120;
inline constexpr std::string_view kNoneOfTheAbove = "None of the above";

// The AskMessage of a PendingQuestion, or nothing when its schema yields no question.
std::optional<ChatMessage> elicitation_message(json::Value const& pending);
std::optional<json::Value> schema_to_form(json::Value const& message, json::Value const& schema);
// The id of the question whose free-text answer the property supplies, or "".
std::string custom_target(json::Value const& properties, std::string_view name, json::Value const& property);
json::Value schema_options(json::Value const& schema);
json::Value make_option(json::Value const& value, json::Value const& label, json::Value const& description,
                        json::Value const& preview);
void drop_none_of_the_above(json::Value& options);
// A string unchanged; any other value as compact JSON.
std::string answer_value_text(json::Value const& value);

}  // namespace palvenor::agent
