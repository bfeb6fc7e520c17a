#pragma once
// What a run that is gone left open in a thread, closed by the computer that takes its messages over,
// or by this computer's next run: an unfinished reply is finished as a stop finishes one (no longer
// streaming, what it holds kept, marked stopped), an open ask or approval expires as the expiry of a
// turn's asks leaves it, and each is marked closed by this computer (`kRelayClosedKey`), so that it
// answers nothing and the message is answered anew. Which records those are is the judgement's word
// (`ThreadVerdict::to_close`), or, at a run's start, what this computer itself left unfinished.
#include <expected>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "platform/json.h"

namespace palvenor::agent {

// Closes `message` (a thread's copy of the record) in place, in the name of `device`.
void close_message(ChatMessage& message, RecordToClose::Kind kind, std::string_view device);

// Closes the records of `thread` (this computer's copy of it; none when no chat holds it here): the
// ones this computer wrote that the copy holds, in the copy, for the thread's sync to store; every
// other stored one in the workspace, in one write (the record's update, or one batch of them), and in
// the copy as well when it holds it. Done when nothing is left to write; the failed write otherwise,
// after which none of the stored ones counts as closed.
Task<std::expected<void, PbError>> close_records(Relay& relay, ThreadHandle thread, std::vector<RecordToClose> records);

// What a run of this computer before this one left unfinished in the chat's copy, closed as this run
// loads the thread: its replies still streaming, and its asks and approvals whose agent request went
// with it; for the thread's sync to store.
Task<void> close_own_dead_records(HeldChatHandle chat);

}  // namespace palvenor::agent
