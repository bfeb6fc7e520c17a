#include "helper/agent-host/src/host/lookups.h"

#include "helper/agent-host/src/host/open.h"

namespace palvenor::agent {

Task<HeldChatHandle> open_session_chat(Host& host, std::string session_record_id) {
    ChatKey key = PlainChat{std::move(session_record_id)};
    co_return co_await open_held_chat(host, std::move(key));
}

}  // namespace palvenor::agent
