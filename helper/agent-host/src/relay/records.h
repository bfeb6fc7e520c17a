#pragma once
// The record fragments the relay makes: the backend a relayed thread publishes (and its merge with
// the stored one), the modes object its relay state starts from, the fresh-context notice, and the
// locators with which a chat thread finds or creates its "ai_chat_sessions" record.
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/relay/chat.h"
#include "platform/json.h"

namespace palvenor::agent {

// {"role": "notice", "notice_kind": "fresh_context", "content": ...}.
json::Value fresh_context_notice();
// From the newest message: a fresh-context notice gives true, an assistant reply false; neither: none.
std::optional<bool> fresh_context_marked(std::vector<json::Value> const& messages);

// This computer's view of the chat's backend: kind, card (a card's chat), brand, agent, agent_name,
// device, model, effort and level (when not empty), in that order.
json::Value session_backend(HeldChat const& chat);
// What the thread publishes as its backend: the session's, keeping what the workspace owns.
json::Value merge_backend(json::Value const& stored, json::Value const& session);
// {"modes", "mode_current", "brand", "models"} of the chat's session.
json::Value session_modes_json(HeldChat const& chat);

// How a chat thread finds its record: by the record id of a plain chat or by a card's id.
struct ThreadLocator {
    ChatKey key;
    // The records filter for the user, bound and quoted.
    std::string filter(std::string const& user_id) const;
    // A copy of the first record of the page that is this thread's.
    std::optional<json::Value> find(std::vector<json::Value> const& page) const;
    // The body that creates the record when none is found.
    json::Value create_body() const;
};

std::string session_by_id_filter(std::string const& user_id, std::string const& session_id);
std::string session_by_card_filter(std::string const& user_id, std::string const& card_id);
std::optional<json::Value> find_session_by_id(std::vector<json::Value> const& page, std::string const& session_id);
std::optional<json::Value> find_session_by_card(std::vector<json::Value> const& page, std::string const& card_id);
json::Value plain_thread_body();
json::Value card_thread_body(std::string const& card_id);

}  // namespace palvenor::agent
