#pragma once
// Opening the chats this computer holds: the held chat of a key is found or built under the held
// list's lock (so two openings of one key make one chat) and then opened or refreshed by the relay;
// a session record the relay hands to this computer is opened once however many events announce it.
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/relay/chat.h"
#include "platform/json.h"

namespace palvenor::agent {

// Whether two keys name the same chat: the same card (whatever the board), or the same session record.
bool same_chat(ChatKey const& a, ChatKey const& b);

// The held chat of the key, built and added when there is none, then opened by the relay.
Task<HeldChatHandle> open_held_chat(Host& host, ChatKey key);
Task<HeldChatHandle> open_card_chat(Host& host, std::string card_id, std::string board_id);
// The held chat of a plain chat's session record, opened as any held chat is.
Task<HeldChatHandle> open_session_chat(Host& host, std::string session_record_id);
// Opens the chat of a session record relayed to this computer (a copy of the record), once.
Task<void> ensure_relayed_chat(HostHandlePtr host, json::Value record);
// Takes this very chat out of the held list; false when the list no longer holds it.
Task<bool> drop_held_chat(Host& host, HeldChat const* chat);

}  // namespace palvenor::agent
