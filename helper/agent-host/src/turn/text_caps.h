#pragma once
// The caps of the texts the turn and its streamed message write (cut with `truncate_chars`,
// base/values.h).
#include <cstddef>

namespace palvenor::agent {

// Text caps of the turn and the streamed message, in UTF-16 code units.
inline constexpr std::size_t kStatusTextCap = 120;   // what the agent is doing, model, effort, titles
inline constexpr std::size_t kSummaryCap = 200;      // a permission request's summary, fetched titles
inline constexpr std::size_t kToolInputCap = 300;
inline constexpr std::size_t kQuestionCap = 2000;
inline constexpr std::size_t kPreviewCap = 4000;
inline constexpr std::size_t kDiffSideCap = 6000;

}  // namespace palvenor::agent
