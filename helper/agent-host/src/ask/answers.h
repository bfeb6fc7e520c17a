#pragma once
// Answers to questions: a person's answers (question id -> value) become the content of the agent's
// elicitation reply, and a free-text chat message can stand as the answer to an open ask.
#include <optional>
#include <string_view>

#include "platform/json.h"

namespace palvenor::agent {

// The reply content for an AskForm and the answers: one key per answered question (and its companion
// field), in question order. Always an object.
json::Value answers_to_content(json::Value const& form, json::Value const& answers);
// {id: text} (or {id: [text]} for a "multi") for the first question that takes free text.
std::optional<json::Value> answers_from_free_text(json::Value const& form, std::string_view text);
// Whether an answer does not count (missing, null, blank text, empty list, incomplete date range).
bool answer_is_empty(json::Value const* answer);

}  // namespace palvenor::agent
