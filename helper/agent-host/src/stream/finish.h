#pragma once
// Finishing a turn's streamed message: the streaming marks go, unfinished tool entries become failed,
// empty parts are dropped, a fenced block of action proposals at the very end of the answer becomes the
// message's "actions", and an empty answer gets the fallback text.
#include <string>
#include <string_view>
#include <utility>

#include "helper/agent-host/src/stream/tools.h"
#include "platform/json.h"

namespace palvenor::agent {

inline constexpr std::size_t kMaxActions = 3;
inline constexpr std::size_t kTourTitleLimit = 120;
inline constexpr std::size_t kTourStepsMax = 8;
inline constexpr std::size_t kTourInstructionLimit = 400;
inline constexpr std::size_t kColumnsLooked = 60;

// Turns the message into its stored form; "cancelled" as the stop reason marks it "stopped".
void finish_streaming_message(ChatMessage& message, std::string_view stop_reason, std::string_view fallback);

// The text without a trailing "```actions ... ```" block (white space cut from its end) and the
// actions built from the block (at most three; none when it is not a JSON array of known items).
std::pair<std::string, json::Value> split_actions_block(std::string_view text);

}  // namespace palvenor::agent
