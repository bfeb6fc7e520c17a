#pragma once
// One row of the live agent sessions the tray lists, and its JSON form.
#include <cstdint>
#include <string>

#include "platform/json.h"

namespace palvenor::agent {

// One live agent session; members in the order the tray writes them.
struct LiveSessionRow {
    std::string id;
    std::string kind;  // "card", "workspace", or empty for a session only the agent layer holds
    std::string thread_id;
    std::string card_id;
    std::string board_id;
    std::string card_key;
    std::string title;
    std::string agent_id;
    std::string agent_name;
    std::string brand;
    std::string tool;
    std::string model;
    std::string effort;
    std::string since;
    std::string doing;
    std::uint64_t tokens = 0;
    bool busy = false;
    bool lane = false;
    bool operator==(LiveSessionRow const&) const = default;
};

// The row as the tray writes it.
json::Value live_session_row_json(LiveSessionRow const& row);

}  // namespace palvenor::agent
