#pragma once
// Small pieces every part of the turn shares: the wall clock in milliseconds, the cut of a text to a
// number of UTF-16 code units (as the workspace's web client counts them), a pattern search in a text,
// and the order of a turn status's subagent items. The order of agent lists by brand and model is
// `by_brand_then_model` (agent/runtime.h).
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

// Milliseconds since the Unix epoch (whole seconds x 1000 + nanoseconds / 1000000); 0 before it.
std::int64_t now_ms();

// The longest prefix of `text` that fits in `n` UTF-16 code units, never splitting a character;
// nothing is appended.
std::string truncate_chars(std::string_view text, std::size_t n);

// Text caps of the turn and the streamed message, in UTF-16 code units.
inline constexpr std::size_t kStatusTextCap = 120;   // what the agent is doing, model, effort, titles
inline constexpr std::size_t kSummaryCap = 200;      // a permission request's summary, fetched titles
inline constexpr std::size_t kToolInputCap = 300;
inline constexpr std::size_t kQuestionCap = 2000;
inline constexpr std::size_t kPreviewCap = 4000;
inline constexpr std::size_t kDiffSideCap = 6000;

// An object's member read as a signed 64-bit integer: a signed integer, or an unsigned one up to the
// largest signed value; anything else (fractions, larger values, other types, missing) is nothing.
std::optional<std::int64_t> member_i64(json::Value const& object, std::string_view key);

// Whether `re` matches somewhere in `text`.
bool partial_match(re2::RE2 const& re, std::string_view text);

// Whether an item's "status" is "pending" or "in_progress": a plan step or subagent still under way.
bool status_is_active(json::Value const& item);

// The order of a turn's subagent items: items whose "status" is "pending" or "in_progress" first,
// then the larger "at" (read as above, else 0) first. True when `a` goes first; use with a stable
// sort so equal items keep their order.
bool by_activity_then_newest(json::Value const& a, json::Value const& b);

}  // namespace palvenor::agent
