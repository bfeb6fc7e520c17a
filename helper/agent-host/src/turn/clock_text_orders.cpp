/*
 * Small stateless helpers for the turn code: a wall clock, a text cut, a JSON integer read, a
 * pattern search and a sort order. The comparator builds on the status test and the integer read,
 * so an item with missing or wrongly typed members sorts as inactive with time 0 instead of
 * failing.
 */
#include "helper/agent-host/src/turn/clock_text_orders.h"

#include <chrono>

#include <re2/re2.h>

#include "platform/text.h"

namespace palvenor::agent {

std::int64_t now_ms() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 0;
    // Splitting off the whole seconds drops the rest below a millisecond: 1'234'567'890 ns gives
    // 1000 + 234 = 1234.
    return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(text::cut_utf16(text, n)); }

std::optional<std::int64_t> member_i64(json::Value const& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto const it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Tested first because is_number_integer also holds for unsigned numbers; without this branch
    // a value above INT64_MAX would be converted instead of refused.
    if (it->is_number_unsigned()) {
        auto const u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

bool partial_match(RE2 const& re, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool status_is_active(json::Value const& item) {
    if (!item.is_object()) return false;
    auto const it = item.find("status");
    if (it == item.end() || !it->is_string()) return false;
    auto const& status = it->get_ref<std::string const&>();
    return status == "pending" || status == "in_progress";
}

bool by_activity_then_newest(json::Value const& a, json::Value const& b) {
    bool const active_a = status_is_active(a), active_b = status_is_active(b);
    if (active_a != active_b) return active_a;
    // Strictly greater, so equal items compare false both ways, as a sort requires.
    return member_i64(a, "at").value_or(0) > member_i64(b, "at").value_or(0);
}

}  // namespace palvenor::agent
