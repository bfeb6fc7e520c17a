#pragma once
// A chat as the host holds it: its key, the chat thread, the agent session and the turn, tied to the
// shared relay, with the small state the relay's tasks coordinate on for this one chat (the claim
// flag, the message cids in their stages, the heartbeat's bookkeeping, settings waiting to be applied).
// Every task working on a chat holds an owning reference while it runs.
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/session/record.h"
#include "helper/agent-host/src/turn/state.h"
#include "platform/json.h"

namespace palvenor::agent {

class Relay;

// The chat of a task card.
struct CardChat {
    std::string card_id;
    std::string board_id;
    bool operator==(CardChat const&) const = default;
};
// A plain chat: the record id of its "ai_chat_sessions" record.
struct PlainChat {
    std::string session_record_id;
    bool operator==(PlainChat const&) const = default;
};
using ChatKey = std::variant<CardChat, PlainChat>;

// The choices of a relay configuration that wait to be applied.
struct DeferredRelaySettings {
    std::string mode;   // a mode or level as the workspace names it; empty for none
    std::string level;  // a permission level of the brand table; empty for none
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

// A message taken by the claim this computer wrote into (or found in) its stored record: the record,
// and the thread's synced text of the message before it was stamped with the claim and while it is
// (the chat's sync writes the message only once the claim was read again before the work).
struct StoredClaimCheck {
    std::string cid;
    std::string stored_id;
    std::string synced_before;
    std::string synced_held;
};

// What the relay keeps for the chat under the chat's state lock.
struct HeldChatRelayState {
    std::string last_state_text;
    std::string lost_thread_id;
    std::optional<json::Value> carried_state;
    std::optional<Clock::time_point> last_write_at;
    std::optional<Clock::time_point> next_try_at;
    std::uint32_t failures = 0;  // saturating
    bool clear_relay_config = false;
    bool clear_relay_control = false;
    std::string applied_record_id;
    std::string last_control_at;
    std::optional<std::string> last_config_at;
    std::optional<DeferredRelaySettings> deferred_settings;
    std::set<std::string> pending_cids;        // waiting for a claim
    std::set<std::string> claim_running_cids;  // their claim task runs
    std::set<std::string> claimed_cids;        // claimed or steered in here; kept for the chat's life
    std::set<std::string> handed_back_cids;    // kickoffs given back to the workspace
    // Per cid, the claims in a row whose workspace read failed.
    std::map<std::string, std::uint32_t> claim_read_failures;
    // Per cid of a waiting message, the stored record into which this computer wrote its claim while
    // it is not known whether that claim stands: the computer does not let the message go with its
    // claim left there.
    std::map<std::string, std::string> claims_written;
    // The stored claim the running claim took the message by, read once more before the work starts.
    std::optional<StoredClaimCheck> claim_check;
};

struct HeldChat {
    ChatKey key;
    std::weak_ptr<HeldChat> self;  // lets an operation on a borrowed chat hand an owning reference on
    std::shared_ptr<Relay> relay;
    ThreadHandle thread;
    SessionHandle session;
    TurnHandle turn;

    std::atomic<bool> claim_running{false};
    std::atomic<bool> publish_pending{false};
    AsyncLock publish_lock;  // only ever tried
    AsyncLock loaded_lock;
    bool thread_loaded = false;  // guarded by loaded_lock; goes from false to true only

    mutable std::mutex state_mutex;  // held only for a copy or a change, never across a wait
    HeldChatRelayState state;

    // The card's ids for a task card's chat; none for a plain chat.
    std::optional<CardChat> card_binding() const {
        if (auto const* card = std::get_if<CardChat>(&key)) return *card;
        return std::nullopt;
    }
};

using HeldChatHandle = std::shared_ptr<HeldChat>;

// The parts a held chat is built from.
struct HeldChatParts {
    ChatKey key;
    std::shared_ptr<Relay> relay;
    ThreadHandle thread;
    SessionHandle session;
    TurnHandle turn;
};
// Lets the calling coroutine pass once through its executor. The relay's void tasks start with it,
// so that none ends before its first suspension (which g++ 12 mishandles).
inline Task<void> pass_through_executor() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A new held chat with its self link set and every other member at its initial value.
HeldChatHandle held_chat_new(HeldChatParts parts);

}  // namespace palvenor::agent
