#pragma once
// Thread items: the summaries of the subagents at work in a turn (what each is, its model, how far it
// is and what it does right now), and small helpers over lists of records and messages.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/agent-host/src/chat/thread/store.h"
#include "platform/json.h"

namespace palvenor::agent {

// Texts of a summary are cut to this many UTF-16 units.
inline constexpr std::size_t kItemTextCap = 120;

// The summary of one thread item; `all` is the turn's whole list (for the current step).
json::Value thread_item_json(json::Value const& item, std::vector<json::Value> const& all);
// The first value whose "id" is a text equal to `id`.
std::optional<json::Value> find_by_id(std::vector<json::Value> values, std::string const& id);
// Drops the messages whose cid is in either set.
void drop_messages_in_sets(std::vector<ChatMessage>& messages, std::set<std::string> const& first,
                           std::set<std::string> const& second);

}  // namespace palvenor::agent
