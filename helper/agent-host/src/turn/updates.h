#pragma once
// How a turn applies its session's updates to the chat thread: the turn's streamed message (its author
// record and local id), the continuation in a fresh message after an approval or question was put into
// the thread, and the road of one session/update notification (turn usage, subagent routing, the
// message that holds a tool call, tool timings, subagent facts). The caller holds the chat thread's
// lock over the message list; the turn lock is taken here only for short changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/chat/thread.h"
#include "helper/agent-host/src/subagents.h"
#include "helper/agent-host/src/turn/state.h"
#include "platform/json.h"

namespace palvenor::agent {

// The "by" object of the messages the host writes for a turn.
json::Value turn_author(std::string_view agent_id, std::string_view agent_name, std::string_view machine);
// The turn's streamed message with a new local "cid" and its "by".
ChatMessage new_turn_message(json::Value const& author);

// Closes the streamed message `cid` and continues in a new one appended to the thread (the plan moves
// over; an old message left without text, thoughts or tools goes); `cid` becomes the new one's.
void start_fresh_message(std::vector<ChatMessage>& messages, std::string& cid, json::Value const& author);

// The parts of a turn that the update road changes besides the turn state.
struct StreamTarget {
    std::vector<ChatMessage>* messages = nullptr;  // the thread's messages, under its lock
    std::string* cid = nullptr;                    // the streamed message
    SubagentTracker* tracker = nullptr;
    std::optional<double>* last_cost = nullptr;    // the session's running cost as last reported
    json::Value author;
};

// What one notification did to the thread.
struct AppliedUpdates {
    bool changed = false;        // a message the person sees changed
    bool tool_finished = false;  // an applied update completed or failed a tool call
};

// Applies one session/update notification's params, received at `now` (Unix milliseconds).
AppliedUpdates apply_session_update(Turn& turn, StreamTarget& target, json::Value const& params, std::int64_t now);

}  // namespace palvenor::agent
