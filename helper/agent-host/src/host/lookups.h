#pragma once
// The host's lookups of the chats it holds.
#include <string>

#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/host/start.h"

namespace palvenor::agent {

// The held chat of a plain chat's session record, opened as any held chat is.
Task<HeldChatHandle> open_session_chat(Host& host, std::string session_record_id);

}  // namespace palvenor::agent
