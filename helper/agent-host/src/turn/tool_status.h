#pragma once
// The turn's bookkeeping around tool calls and its outgoing records: the timing it adds to a tool
// entry ("at", "end") and the subagent facts it merges into it ("sub"); which message of the thread
// holds a tool call; whether an update finished one; the identifier of a turn in its records; and the
// per-thread writer that sends the turn's records to the card's run, keeping one record back when the
// run does not exist yet.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/stream/tools.h"
#include "helper/agent-host/src/turn/card_calls.h"
#include "platform/json.h"

namespace palvenor::agent {

class Turn;

// The first element of the message's "acp_tools" that is an object whose "id" is the text `id`,
// found through the message's tool entry index when one is given.
json::Value* tool_entry_by_id(json::Value& message, std::string_view id, ToolEntryIndex* index = nullptr);
json::Value const* tool_entry_by_id(json::Value const& message, std::string_view id, ToolEntryIndex* index = nullptr);
bool message_has_tool_call(json::Value const& message, std::string_view id, ToolEntryIndex* index = nullptr);

// Where an update for tool call `id` goes: nothing for the streamed message `cid` (when it holds the
// call, or when no message does), else the "cid" of the newest message that holds it. With `indexes`
// (the thread's tool entry indexes) each message is asked through its index.
std::optional<std::string> message_holding_tool_call(std::vector<ChatMessage> const& messages, std::string_view cid,
                                                     std::string_view id, ToolEntryIndexes* indexes = nullptr);

// Whether an update is a "tool_call" or "tool_call_update" whose "status" is "completed" or "failed".
bool tool_call_finished(json::Value const& update);

// Adds the turn's timing and subagent facts to the entry that `update` changed in `message`; gives
// the tool call's id and run time in milliseconds when it has just finished. `now` is `now_ms` when
// the notification came; `index`, when given, is the message's tool entry index. Takes the turn lock
// only to note a subagent's tool id.
std::optional<std::pair<std::string, std::int64_t>> apply_tool_call_update(Turn& turn, json::Value& message,
                                                                           json::Value const& update, std::int64_t now,
                                                                           ToolEntryIndex* index = nullptr);

// "{text}:{start}".
std::string turn_id(std::string_view text, std::int64_t start);

// Sends the queued records of one turn to the card's run, one after the other, until the queue is
// closed and empty. A record without "tokens" that the workspace answers 404 (no run yet) is kept in
// the turn state when it belongs to the thread's current turn and was not sent once more already.
Task<void> turn_record_writer(Channel<json::Value>::Receiver records, std::string card_id, TurnJobsHandle jobs,
                              std::weak_ptr<Turn> turn);

}  // namespace palvenor::agent
