#pragma once
// The streamed chat message of a turn: one assistant message that the agent's session updates grow in
// place (answer text with paragraph breaks, thoughts, tool-call entries, plan, context use). Pure
// functions of the message map and one update; the caller holds the chat thread's lock.
#include "helper/agent-host/src/stream/tools.h"
#include "platform/json.h"

namespace palvenor::agent {

// {"role": "assistant", "streaming": true, "acp": true, "content": "", "thinking": "", "acp_tools": [],
//  "acp_plan": null}
ChatMessage new_streaming_message();

// Applies the "update" object of one session/update to the message; true when the message changed in
// a way the person must see (a usage report alone never counts). `index`, when given, is the
// message's tool entry index.
bool handle_session_update(ChatMessage& message, json::Value const& update, ToolEntryIndex* index = nullptr);

// One {"content", "status"} entry per element of a plan's "entries".
json::Value plan_entries(json::Value const& entries);

}  // namespace palvenor::agent
