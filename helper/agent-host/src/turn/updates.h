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

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/subagents.h"
#include "helper/agent-host/src/turn/state.h"
#include "platform/json.h"

namespace palvenor::agent {

// The turn's streamed message with a new local "cid" and its "by" (`turn_author`).
ChatMessage new_turn_message(json::Value const& author);

// Closes the streamed message `cid` and continues in a new one appended to the thread (the plan moves
// over; an old message left without text, thoughts or tools goes); `cid` becomes the new one's.
void start_fresh_message(std::vector<ChatMessage>& messages, std::string& cid, json::Value const& author);

// The thread's messages (under the thread's lock) and the turn's streamed message in them.
struct StreamTarget {
    std::vector<ChatMessage>* messages = nullptr;
    std::string* cid = nullptr;
    json::Value author;  // `turn_author` of the turn
};

// What one notification did to the thread.
struct AppliedUpdates {
    bool changed = false;        // a message the person sees changed
    bool tool_finished = false;  // an applied update completed or failed a tool call
};

// Applies one session/update notification's params, received at `now` (Unix milliseconds). Usage
// reports of the session's own stream go to the turn usage with the session's last cost; child
// sessions' notifications go through the turn's subagent tracker.
AppliedUpdates apply_session_update(Turn& turn, StreamTarget& target, json::Value const& params, std::int64_t now);

}  // namespace palvenor::agent
