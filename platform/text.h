#pragma once
// Text measures and repairs shared by every module: lengths in UTF-16 code units or Unicode scalar
// values, cuts at character boundaries, and lossy UTF-8 decoding.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palvenor::text {

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Length of valid UTF-8 text in UTF-16 code units / in Unicode scalar values.
std::size_t utf16_length(std::string_view utf8);
std::size_t scalar_count(std::string_view utf8);

// The longest prefix of at most `limit` UTF-16 code units (or scalar values), never splitting a
// character.
std::string_view cut_utf16(std::string_view utf8, std::size_t limit);
std::string_view cut_scalars(std::string_view utf8, std::size_t limit);
// The longest suffix of at most `limit` UTF-16 code units, never splitting a character; a text of at
// most `limit` units is given whole.
std::string_view keep_tail_utf16(std::string_view utf8, std::size_t limit);

}  // namespace palvenor::text

namespace palvenor::text {

// `utf8` without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view utf8);
// The same as a text of its own.
std::string trimmed(std::string_view utf8);

// Unicode white space as the inside of an RE2 character class. RE2's own \s, \S, \d and \b are
// ASCII only; patterns whose white space is Unicode's write "[" + this + "]" (or "[^" + this + "]"),
// and a Unicode digit as \p{Nd}.
inline constexpr std::string_view kWhiteSpaceClass =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// `text` fit for one line of a log or a one-line message: each control character written as an
// escape, "\n", "\r" and "\t" for line feed, carriage return and tab, "\x" and two lower-case hex
// digits for the other C0 controls and DEL ("\x1b"); every other byte stays.
std::string escape_controls(std::string_view text);

// `text` with only the ASCII letters A-Z (or a-z) changed in case; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Whether one of the texts of `list` equals `item`.
bool contains(std::vector<std::string> const& list, std::string_view item);

// The lines of a program's output, each without its "\n" and a "\r" right before it; a last "\n" starts
// no further line.
std::vector<std::string_view> output_lines(std::string_view text);

// A period in seconds as a text says it: "60", "0.25".
std::string seconds_text(std::chrono::milliseconds period);

}  // namespace palvenor::text
