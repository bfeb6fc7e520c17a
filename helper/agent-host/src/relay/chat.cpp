/*
 * Gathers message cids and stored claim ids from a chat's claim entries, and builds the shared
 * chat object that holds them.
 */
#include "helper/agent-host/src/relay/chat.h"

namespace palvenor::agent {

std::set<std::string> ChatClaims::cids(bool Entry::*flag) const {
    std::set<std::string> out;
    for (auto const& [cid, e] : m_of)
        if (e.*flag) out.insert(cid);
    return out;
}

std::set<std::string> ChatClaims::written_cids() const {
    std::set<std::string> out;
    for (auto const& [cid, e] : m_of)
        if (!e.written.empty()) out.insert(cid);
    return out;
}

std::vector<std::string> ChatClaims::take_all_written() {
    std::vector<std::string> ids;
    for (auto it = m_of.begin(); it != m_of.end();) {
        // Tidying erases an entry with nothing else set, which invalidates its iterator, so the
        // successor is taken first.
        auto next = std::next(it);
        if (!it->second.written.empty()) {
            ids.push_back(std::exchange(it->second.written, std::string()));
            tidy(it);
        }
        it = next;
    }
    return ids;
}

HeldChatHandle held_chat_new(HeldChatParts parts) {
    auto chat = std::make_shared<HeldChat>();
    chat->key = std::move(parts.key);
    // Set only once the shared pointer exists; being weak, the link does not keep the chat alive
    // by itself.
    chat->self = chat;
    chat->relay = std::move(parts.relay);
    chat->thread = std::move(parts.thread);
    chat->session = std::move(parts.session);
    chat->turn = std::move(parts.turn);
    return chat;
}

}  // namespace palvenor::agent
