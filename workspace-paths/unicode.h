#pragma once
// The Unicode rules the storage-root and open-link code relies on: the White_Space property, trimming
// by it, and the full lower-case mapping used to sort folder names.
#include <string>
#include <string_view>

namespace palvenor::paths {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at both ends (invalid UTF-8 is kept as it stands).
std::string_view trim_white_space(std::string_view text);

// Whether any character of `text` has the White_Space property.
bool has_white_space(std::string_view text);

// Whether `text` holds a control character: code points 0 to 31 and 127 to 159.
bool has_control_char(std::string_view text);

// The full Unicode lower-case mapping of valid UTF-8 text, language-neutral, with the final-sigma rule
// (a capital sigma that ends a word becomes a final sigma).
std::string lower_case_full(std::string_view text);

}  // namespace palvenor::paths
