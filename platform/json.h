#pragma once
// The JSON layer: insertion-ordered values, a strict reader whose error texts name the line and
// column, the exact pretty form the helper writes, and key removal that keeps the order later
// readers rely on.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace palvenor::json {

using Value = nlohmann::ordered_json;

// Parses one JSON document. Errors read like "EOF while parsing a value at line 1 column 1",
// "trailing characters at line 2 column 3", ...
std::expected<Value, Error> read_strict(std::string_view text);

// Pretty form: two-space indent, "key": value, empty containers as [] and {}.
std::string write_pretty(Value const& value);

// Removes `key` from an object by moving its last member into the removed member's place.
// Returns whether the key was there.
bool swap_remove(Value& object, std::string_view key);

}  // namespace palvenor::json
