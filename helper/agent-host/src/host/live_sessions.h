#pragma once
// The live agent sessions of one agent host, as the tray lists them: every held chat that is busy or
// whose agent session the agent layer still holds, and every agent session the agent layer holds
// that no chat of the host names. It only reads.
#include <memory>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/session/live_row.h"
#include "platform/json.h"

namespace palvenor::agent {

// What the live list reads of the host and its relay.
class LiveSessionHost {
public:
    virtual ~LiveSessionHost() = default;
    // A copy of the host's list of chats, in the order they were created, taken under its lock.
    virtual Task<std::vector<HeldChatHandle>> held_chats() = 0;
    // The relay's busy test: a claim runs for the chat, or its session's snapshot says busy.
    virtual bool agent_is_busy(HeldChat const& chat) = 0;
    // The cached workspace agent's "name", else its "username", else "".
    virtual std::string agent_display_name(std::string const& agent_id) = 0;
    // The status record of the chat's running turn, gathered as the relay's turn record gathers it
    // (tools and plan from the thread, usage and times from the turn, the session's model and effort).
    virtual Task<json::Value> running_turn_status(HeldChat const& chat) = 0;
};

struct HeldChatList;

// The live list's view of a running host: its held chats and its relay. Both are kept alive by the
// object; calls run on the host's executor.
std::shared_ptr<LiveSessionHost> live_session_host(std::shared_ptr<HeldChatList> chats, RelayHandle relay);

// The rows for one host, given the agent layer's status snapshot (its "sessions" items): busy rows
// first, then by title, then by id, both compared byte by byte.
Task<std::vector<LiveSessionRow>> sessions_snapshot_json(LiveSessionHost& host, json::Value status);

}  // namespace palvenor::agent
