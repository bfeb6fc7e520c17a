#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

HeldChatHandle held_chat_new(HeldChatParts parts) {
    auto chat = std::make_shared<HeldChat>();
    chat->key = std::move(parts.key);
    chat->self = chat;
    chat->relay = std::move(parts.relay);
    chat->thread = std::move(parts.thread);
    chat->session = std::move(parts.session);
    chat->turn = std::move(parts.turn);
    return chat;
}

}  // namespace palvenor::agent
