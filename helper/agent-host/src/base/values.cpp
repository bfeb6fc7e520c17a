/*
 * Reads loosely typed input without surprises: an out-of-range number or a missing member gives
 * nothing, and a pattern search borrows the text instead of copying it.
 */
#include "helper/agent-host/src/base/values.h"

#include <re2/re2.h>

#include "platform/text.h"

namespace palvenor::agent {

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(text::cut_utf16(text, n)); }

std::optional<std::int64_t> member_i64(json::Value const& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto const it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto const u = it->get<std::uint64_t>();
        // The cast would turn 9223372036854775808 into a negative number, so a value above
        // INT64_MAX reads as nothing.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

bool partial_match(RE2 const& re, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace palvenor::agent
