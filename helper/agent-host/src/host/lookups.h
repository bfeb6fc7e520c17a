#pragma once
// The host's lookups in its list of held chats: a copy of the list, the chat of a chat-session record,
// the chat of an agent session, and the expiry of the open asks of chosen chats. None of them changes
// the list; each works on a copy taken under the list's lock, so a chat added later is not seen and a
// chat removed meanwhile is still visited (and kept alive) until the lookup ends.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

// The held chats in the order they were added, behind an asynchronous lock held only for a copy.
struct HeldChatList {
    AsyncLock lock;
    std::vector<HeldChatHandle> chats;
};

// A new list with a reference to every held chat, in list order.
Task<std::vector<HeldChatHandle>> held_chats(HeldChatList& list);

// The first held chat whose session's agent session id is `session_id`; always none for an empty id.
Task<HeldChatHandle> find_agent_by_session(HeldChatList& list, std::string session_id);

// Expires the open asks of the chosen chats, one after the other: with no list, of every chat; with a
// list, of the chats whose agent session id is in it or empty. Gives the number of chats visited.
Task<std::size_t> expire_pending_asks(HeldChatList& list, std::optional<std::vector<std::string>> session_ids);

// The first held chat, in list order, whose thread's record id is `record_id`; none (null) for an
// empty id, without reading the list. A chat whose thread lock is held delays only the lookups it
// answers: each thread is read on a task of its own, and the answer is the first chat in list order
// among those that answered with the id, as soon as one does (none once every chat answered without
// it).
Task<HeldChatHandle> find_held_chat_promptly(HeldChatList& list, std::string record_id);

}  // namespace palvenor::agent
