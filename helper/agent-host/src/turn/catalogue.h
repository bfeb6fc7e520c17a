#pragma once
// The built-in catalogue of every person-facing text the agent host writes into the workspace by
// itself, in five languages (en, es, fr, de, pt), with "{name}" placeholders filled by the caller.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvenor::agent {

// A dotted key naming one message, such as "assistant.acp.turn_limit"; compared whole and
// case-sensitively.
using MessageKey = std::string_view;

using Placeholders = std::vector<std::pair<std::string_view, std::string_view>>;

// The text of `key` in the language of `language` (the workspace user's locale as stored): the part
// before the first "-" or "_", lower-cased, selects en, es, fr, de or pt; anything else is English.
// A key the catalogue does not hold is its own text. The pairs are applied in order, each replacing
// every "{name}" of the text so far; a placeholder no pair names stays as written. Never fails.
std::string translate(std::string_view language, MessageKey key, Placeholders const& pairs = {});

// The labels of a permission request's three options, in the order allow_once, allow_always, reject.
std::array<std::string, 3> permission_option_labels(std::string_view language);

}  // namespace palvenor::agent
