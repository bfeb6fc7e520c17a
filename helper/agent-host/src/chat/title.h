#pragma once
// Chat titles from the first user message that holds text. The least form (the text's first line,
// cut to 120 UTF-16 units), until the title rules land.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

inline constexpr std::size_t kTitleCapUtf16 = 120;

// The new title of a thread, or nothing when it keeps `current`.
std::optional<std::string> next_chat_title(std::string_view current, std::vector<json::Value> const& messages);

}  // namespace palvenor::agent
