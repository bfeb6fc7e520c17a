#pragma once
// The turn's own chat items and the small thread steps both ends of a turn use. Each step takes the
// thread's lock, does its change and releases it; none raises the change notification (callers do,
// once, after their last change).
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

// The "by" object of messages the host writes for a turn: kind "acp", agent, name, and machine when
// the turn has one.
json::Value turn_author(Turn const& turn);

// The key of a turn's message that names the person's messages it answers: a list of their stored ids.
inline constexpr char kReplyToKey[] = "relay_reply_to";
// Sets `kReplyToKey` of the message to the turn's `reply_to` when it names any (takes the turn lock).
void name_answered(Turn const& turn, ChatMessage& message);

// A new streaming assistant message of the turn (not yet in the thread): the streamed message's keys,
// then a fresh local "cid" and the "by" of `turn_author`.
ChatMessage start_streaming_message(Turn const& turn);

// Every "toolCallId" of the values that is a text starting "sub:", appended in order to `ids`.
void sub_tool_call_ids(std::vector<json::Value> const& values, std::vector<std::string>& ids);

// A notice item: exactly {"role": "notice", "content": text}.
json::Value notice_message(std::string_view text);

// Appends a notice of the turn's run at the end of its thread, naming the person's messages the run
// answers (`name_answered`): the notice that ends a run in place of its answer.
Task<void> post_turn_notice(std::string text, Turn const& turn);
// Removes every message whose "cid" is the text (a message without a text "cid" counts as "").
Task<void> remove_messages_by_cid(std::string cid, ThreadHandle thread);
// Finishes the first message with that "cid" with the stop reason and an empty fallback text.
Task<void> finish_message_by_cid(std::string cid, ThreadHandle thread, std::string stop_reason);

}  // namespace palvenor::agent
