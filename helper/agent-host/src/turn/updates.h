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
    ToolEntryIndexes tool_entries;  // of those messages, kept by the updates applied here
};

// What one notification did to the thread.
struct AppliedUpdates {
    bool changed = false;        // a message the person sees changed
    bool tool_finished = false;  // an applied update completed or failed a tool call
};

// Applies one session/update notification's params, received at `now` (Unix milliseconds), to a
// message list the caller holds. Usage reports of the session's own stream go to the turn usage with
// the session's last cost; child sessions' notifications go through the turn's subagent tracker.
AppliedUpdates apply_session_update(Turn& turn, StreamTarget& target, json::Value const& params, std::int64_t now);

// The whole road of one session/update notification of the turn's session while the turn streams:
// the turn state (last update, usage, round break, a failed tools server, subagents), the card's
// short result when the reported model changes, the session's mode, a fresh message after an item
// was put into the thread, the messages themselves (under the thread's lock, taken here) and the
// throttled change notice. Notifications while no turn streams, or for another session, change
// nothing.
// True when a message the person sees changed.
Task<bool> apply_session_update(std::shared_ptr<Turn> turn, json::Value params);

// The usage reader on the turn's usage with the session's last cost; once the usage names a model,
// the turn keeps the session's model setting beside that name. The caller holds the turn lock; the
// session's lock is taken inside it.
void session_apply_usage_update(AgentSession& session, TurnState& state, json::Value const& update);

// The workspace tools server's name when the update reports that its start failed, else nothing.
std::optional<std::string> failed_tools_server_name(json::Value const& update);

// A new marker for the turn, kept on the turn so that the host's drain puts it on this chat's queue;
// send it as `Flush` through the host's event queue.
std::shared_ptr<Latch> new_drain_marker(Turn& turn);
// Waits until the drain sets the marker; gives up when `limit` has passed since the marker was made
// and since the last step of the queue it waits in (a busy queue keeps the wait going). True when set.
Task<bool> wait_drain_marker(std::shared_ptr<Turn> turn, std::shared_ptr<Latch> marker, Clock::duration limit);

}  // namespace palvenor::agent
