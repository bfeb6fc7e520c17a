#pragma once
// The end of a turn whose prompt request failed: the error text is classified, the streamed message
// is finished or removed, the person reads a catalogue text in their language, the pending context
// texts go back to the session when the prompt never went through, and a session that the agent's
// runtime lost is reopened and the turn run once more. The error text itself is never shown or logged.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

// "signed_out", "gone" or nothing.
std::optional<std::string> signin_state_from_error(std::string_view error);
// Nothing when the text reports no usage limit; else the agent's own words about it (may be empty).
std::optional<std::string> usage_limit_message(std::string_view error);
// The installed and the required version when the adapter is too old for the model.
std::optional<std::pair<std::string, std::string>> adapter_outdated_versions(std::string_view error);
// Whether the message's "content" reports an adapter too old for the model; false for none.
bool message_reports_outdated_adapter(ChatMessage const* message);

// Runs the turn again for a prompt (the driver's `run_turn` with the re-run flag); gives its outcome.
using RunTurn = std::function<Task<bool>(std::string prompt, TurnHandle turn, bool rerun)>;

struct TurnFailure {
    std::string error;             // the prompt request's error text
    std::string cid;               // the turn's streamed message
    std::string preamble_taken;    // the pending texts the driver took for this turn
    std::string screen_taken;
    std::string prompt;            // as the driver received it, before the context was put around it
    bool rerun = false;            // this run is already the one re-run
    bool cancelled = false;        // the turn's stop mark as the driver read it at the end
};

// Ends a failed turn; gives the turn outcome: true exactly when the turn left nothing in the chat.
Task<bool> finish_turn_error(TurnFailure failure, TurnHandle turn, RunTurn run_turn);

// Whether the turn's streamed message is empty: found, no non-empty "content" text, "thinking" not
// set, and no entry in "acp_tools". A message that is not there does not count as empty.
bool is_empty_streamed_message(std::vector<ChatMessage> const& messages, std::string_view cid);

}  // namespace palvenor::agent
