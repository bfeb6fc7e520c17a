#pragma once
// The JSON layer: insertion-ordered values, a strict reader whose error texts name the line and
// column, typed reading of described record shapes, the exact pretty form the helper writes, and key
// removal that keeps the order later readers rely on.
//
// Error texts follow one convention throughout: syntax errors such as "EOF while parsing a value",
// "trailing characters", "expected value", "recursion limit exceeded"; typed errors
// "invalid type: {found}, expected {expected}", "invalid value: {found}, expected {expected}",
// "invalid length {n}, expected {expected}", "missing field `{}`", "duplicate field `{}`"; errors found
// in text end with " at line {} column {}" (line from 1, column = bytes read on that line).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace palvenor::json {

using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any reader here takes: deeper text is not JSON. Values
// are copied, compared and written recursively, so outside input must never nest without bound.
inline constexpr int kMaxNesting = 127;

// Parses one JSON document (any value; duplicate keys keep the later value in the first key's
// place). Errors read like "EOF while parsing a value at line 1 column 0",
// "trailing characters at line 2 column 3"; nesting deeper than kMaxNesting gives
// "recursion limit exceeded" at the bracket that goes too deep.
std::expected<Value, Error> read_strict(std::string_view text);

// Parses one JSON value with white space around it, or answers a discarded value when `text` is not
// exactly that. A NUL byte or a leading byte-order mark makes it not JSON: neither belongs to JSON
// text, and the parser underneath would stop at the one and skip the other. Nesting deeper than
// kMaxNesting makes it not JSON too. Every reading of outside text goes through here or the strict
// reader, never through the library's own parse.
Value parse_or_discarded(std::string_view text);

// The string value of the member `key` of the JSON object that `start` begins, where `start` may be
// only the first part of the object's text (the rest was never read): std::nullopt when that part
// is no object's start or shows no such member with a string value before it ends.
std::optional<std::string> leading_string_member(std::string_view start, std::string_view key);

//
// A Shape says what a value must be. Reading a shape yields a normalised Value: records become
// objects holding exactly their fields in declared order (missing ones filled in), maps keep the
// later value of a key given twice, and unknown record keys are dropped.

struct Shape;
using ShapePtr = std::shared_ptr<Shape const>;

enum class Kind {
    Any,              // any well-formed value, kept as it is
    String,           // "a string"
    Boolean,          // "a boolean"
    OptionalBoolean,  // true, false or null (null kept as null)
    U32,              // whole number 0..4294967295, "u32"
    U64,              // whole number 0..2^64-1, "u64"
    Sequence,         // array of `element`, "a sequence"
    Map,              // object of `element` values, "a map"
    Record,           // object by key (or array by position when `positional`), "struct {name}"
    Nullable,         // null (kept as null) or `element`
};

struct Field {
    std::string name;
    ShapePtr shape;
    // The value a missing field takes; std::nullopt makes the field required ("missing field").
    std::optional<Value> when_missing;
};

struct Shape {
    Kind kind = Kind::Any;
    ShapePtr element;           // Sequence, Map, Nullable
    std::string name;           // Record
    std::vector<Field> fields;  // Record
    bool positional = true;     // Record: whether an array by position is accepted too
};

// Builders for shapes.
ShapePtr any();
ShapePtr string();
ShapePtr boolean();
ShapePtr optional_boolean();
ShapePtr u32();
ShapePtr u64();
ShapePtr sequence(ShapePtr element);
ShapePtr map(ShapePtr element);
ShapePtr nullable(ShapePtr element);
ShapePtr record(std::string name, std::vector<Field> fields, bool positional = true);
// Common fields.
Field required(std::string name, ShapePtr shape);
Field with_default(std::string name, ShapePtr shape, Value when_missing);

// Reads one value of `shape` from text; after it only JSON whitespace may follow. Errors carry
// " at line {} column {}". A longer positional record array gives "trailing characters".
std::expected<Value, Error> read_shaped(std::string_view text, Shape const& shape);
// Reads an already parsed value as `shape`. Errors carry no position; a longer positional record
// array gives "invalid length {n}, expected fewer elements in array".
std::expected<Value, Error> read_shaped(Value const& value, Shape const& shape);

// The text of field `key` of a value read through a shape that makes that field a string.
std::string string_field(Value const& record, std::string_view key);
// Texts as a JSON array ([] for none), as a shape's sequence of strings holds them.
Value strings_value(std::vector<std::string> const& texts);

// Pretty form: two-space indent per level, "key": value, empty containers as [] and {}, nothing
// after the closing bracket. Strings escape only `"`, `\` and control characters below 0x20 (\b \t
// \n \f \r, others as \u00xx); everything else is written as UTF-8 (invalid bytes become U+FFFD).
std::string write_pretty(Value const& value);
// The same escapes with no spaces and no line breaks.
std::string write_compact(Value const& value);

// Whether a value is set: present and not null, false, a number equal to 0 or the empty string
// (arrays and objects always count).
bool is_set(Value const& value);
// The same for a member found by `member`: a missing one (nullptr) is not set.
bool is_set(Value const* value);
// The member `key` of an object, or nullptr when `object` is no object or lacks it.
Value const* member(Value const& object, std::string_view key);
// The member `key` of an object, or a null value when `object` is no object or lacks it.
Value const& member_or_null(Value const& object, std::string_view key);
// The string under `key` of an object when it is a string, else "" (a view into `object`).
std::string_view text_or_empty(Value const& object, std::string_view key);
// The same as a text of its own.
std::string string_or_empty(Value const& object, std::string_view key);
// The same without Unicode white space (the White_Space property) at either end.
std::string trimmed_or_empty(Value const& object, std::string_view key);
// A number as a 64-bit float, whatever its written form (unsigned, signed, fractional); else nothing.
std::optional<double> number(Value const& value);
// `x` rounded half away from zero and saturated to the unsigned / signed 64-bit range (NaN gives 0).
std::uint64_t rounded_u64(double x);
std::int64_t rounded_i64(double x);
// A usable count: a number that is zero or positive and finite, rounded and saturated; else nothing.
std::optional<std::uint64_t> usable_count(Value const& value);

// Removes `key` from an object by moving its last member into the removed member's place.
// Returns whether the key was there.
bool swap_remove(Value& object, std::string_view key);

}  // namespace palvenor::json
