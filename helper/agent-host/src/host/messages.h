#pragma once
// Message records of a held chat as the workspace reports them: each is merged into the chat thread in
// memory (a new record placed by "seq", a changed one replacing its message, a deleted one removed),
// records this thread wrote itself are recognised by their "device", and the agent's open approvals
// and questions stay as the host keeps them. A person's answer to one of them, given in the workspace,
// goes to the agent; a person's new message goes to the relay.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/relay.h"
#include "platform/json.h"

namespace palvenor::agent {

// What merging one record did, with the cid of the message concerned (empty for `Unchanged`).
struct MessageChange {
    enum class Kind { Unchanged, Created, Updated, Kept, Deleted };
    Kind kind = Kind::Unchanged;
    std::string cid;
    bool operator==(MessageChange const&) const = default;
};

// A person's answer carried by a record: an approval's choice or a question's answers.
using RemoteAnswer = PendingAnswer;

// Given the message built from an incoming record and the local message of the same cid: whether the
// local message stays as it is.
using KeepLocal = std::function<bool(ChatMessage const& incoming, ChatMessage const& local)>;

// Whether the record carries a person's answer: a non-empty text `remote_choice` or a set
// `remote_answer` inside its `extra`.
bool carries_remote_answer(json::Value const& record);

// Merges one record into the thread's state (the caller holds the thread's lock); `device` is the
// thread's own. Records of another session change nothing; a record of this thread's device changes
// nothing unless it is deleted, or it is an update carrying a person's answer for a message that the
// check keeps (a person answering on a record this thread stored leaves its device there).
MessageChange apply_message_record(ThreadState& state, std::string_view device, std::string_view action,
                                   json::Value const& record, KeepLocal const& keep_local);

// The check the host passes: the relay's reader of change requests, which keeps the agent's open
// approvals and questions and collects the answers into `answers`; answers count only from records
// whose "device" is empty or this thread's own.
KeepLocal keep_local_check(json::Value const& record, std::string device, std::vector<RemoteAnswer>& answers);

// Answers the agent's open question behind the message `cid` with the answers (declines without),
// then records the outcome on the message: "answered", "declined", or "expired" when the agent could
// not be told.
Task<void> answer_ask_from_workspace(TurnHandle turn, AskAnswer answer);

// Hands a person's new message to the relay (the relay's inbound handling starts on a task of its
// own); the host passes `spawn_with_chat`.
using InboundHandover = std::function<void(HeldChat const& chat, ChatMessage message)>;

// One message record event for a held chat: merges it under the thread's lock, delivers the answers
// it carried one after the other, and hands a person's new message to the relay (its cid joins the
// chat's cids waiting for a claim first). Gives what the merge did.
Task<MessageChange> handle_message_record(HeldChatHandle chat, std::string action, json::Value record,
                                          InboundHandover hand_over);

}  // namespace palvenor::agent
