#pragma once
// The turn driver: one prompt of a person or a task kickoff carried through the chat's agent session
// until the agent stops. It opens the assistant message the answer streams into, puts the session's
// waiting context in front of the prompt, keeps the agent going with "Continue." while it stops only
// for running out of requests, watches for a prompt that hangs, and at the end closes the message,
// expires what still waits for a person, hands the card its turn result and releases the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

inline constexpr std::int64_t kDefaultRounds = 4;
inline constexpr std::int64_t kMostRounds = 20;
inline constexpr std::string_view kContinueText = "Continue.";
// The error a prompt ends with when it stayed silent for the quiet limit with nothing in flight.
inline constexpr std::string_view kPromptTimedOut = "session/prompt timed out";

// Runs the turn; gives true only when a failed turn left nothing in the chat (see `finish_turn_error`).
// `rerun` is set for the one run again after the session was reopened.
Task<bool> run_turn(std::string prompt, TurnHandle turn, bool rerun);

// The body of the relay's task for a turn: `run_turn`, then the after-turn job for the session's
// working folder; gives `run_turn`'s flag.
Task<bool> start_turn_task(std::string prompt, TurnHandle turn);

// The first round's text: the waiting context (preamble and screen, the non-empty ones joined by a
// blank line) in a "<palvenor-context>" block before the prompt, or the prompt alone.
std::string first_round_text(std::string_view preamble, std::string_view screen, std::string_view prompt);

// The most prompts of one run: a kickoff's limit clamped to 1 ... 20, else 4.
std::int64_t round_limit(std::optional<std::int64_t> max_rounds);

// Whether the run still waits on something: an open approval or question anywhere in the thread, or
// an unfinished tool call (other than the tools server's start-up) in one of the run's messages.
bool something_in_flight(std::vector<ChatMessage> const& messages, std::vector<std::string> const& cids);

}  // namespace palvenor::agent
