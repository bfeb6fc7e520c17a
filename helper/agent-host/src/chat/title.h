#pragma once
// Chat titles: one line of plain text from the first user message that holds text (its attached
// context, attachment markers and common Markdown-style markup taken away), else a fallback from the
// labels of its images and attached context. A title is set only on a thread that has none, or
// replaces that label fallback.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

inline constexpr std::size_t kTitleCapUtf16 = 120;

struct TitleCandidate {
    std::string title;
    std::vector<std::string> labels;  // the images' alternative texts in order, empty ones included
};

// The new title of a thread, or nothing when it keeps `current`.
std::optional<std::string> next_chat_title(std::string_view current, std::vector<json::Value> const& messages);
TitleCandidate make_chat_title(std::string_view text);
// The longest start within the cap that ends on a character boundary, without white space at its end.
std::string cut_title(std::string_view text);
// The white-space-separated words joined with single spaces.
std::string collapse_whitespace(std::string_view text);
// Private-use characters U+E021..U+E07E back to the ASCII characters "!".."~".
std::string untag_text(std::string_view text);

}  // namespace palvenor::agent
