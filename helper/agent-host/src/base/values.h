#pragma once
// Small readings every part of the agent host shares: the cut of a text to a number of UTF-16 code
// units (as the workspace's web client counts them), an object's member as a signed 64-bit integer, and
// a pattern search in a text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace re2 {
class RE2;
}

namespace palvenor::agent {

// The longest prefix of `text` that fits in `n` UTF-16 code units, never splitting a character;
// nothing is appended.
std::string truncate_chars(std::string_view text, std::size_t n);

// An object's member read as a signed 64-bit integer: a signed integer, or an unsigned one up to the
// largest signed value; anything else (fractions, larger values, other types, missing) is nothing.
std::optional<std::int64_t> member_i64(json::Value const& object, std::string_view key);

// Whether `re` matches somewhere in `text`.
bool partial_match(re2::RE2 const& re, std::string_view text);

}  // namespace palvenor::agent
