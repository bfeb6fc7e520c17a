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
#include <utility>
#include <variant>
#include <vector>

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

// Where each person's message of the chat stands on its way to an answer here: offered (it waits for
// a claim), its claim task runs, taken (claimed or steered in here, for the chat's life), handed back
// (a kickoff given back to the workspace), the claim reads that failed in a row, and the stored record
// into which this computer wrote its claim while it is not known whether that claim stands (the
// computer does not let the message go with its claim left there). Behind the chat's state lock.
class ChatClaims {
public:
    void offer(std::string const& cid) { m_of[cid].offered = true; }
    void withdraw_offer(std::string const& cid) { change(cid, [](Entry& e) { e.offered = false; }); }
    bool offered(std::string const& cid) const { return has(cid, &Entry::offered); }
    std::set<std::string> offered_cids() const { return cids(&Entry::offered); }

    // False when the message's claim task runs already.
    bool start_task(std::string const& cid) { return !std::exchange(m_of[cid].task, true); }
    void end_task(std::string const& cid) { change(cid, [](Entry& e) { e.task = false; }); }
    bool task_runs(std::string const& cid) const { return has(cid, &Entry::task); }
    std::set<std::string> running_cids() const { return cids(&Entry::task); }

    // Taken here: no longer offered.
    void take(std::string const& cid) {
        auto& e = m_of[cid];
        e.offered = false;
        e.taken = true;
    }
    void let_go(std::string const& cid) { change(cid, [](Entry& e) { e.taken = false; }); }
    bool taken(std::string const& cid) const { return has(cid, &Entry::taken); }
    std::set<std::string> taken_cids() const { return cids(&Entry::taken); }

    void hand_back(std::string const& cid) { m_of[cid].handed_back = true; }
    bool handed_back(std::string const& cid) const { return has(cid, &Entry::handed_back); }

    // Counts one more failed read of the message's claim; how many in a row.
    std::uint32_t failed_read(std::string const& cid) { return ++m_of[cid].failed_reads; }
    void forget_failures(std::string const& cid) { change(cid, [](Entry& e) { e.failed_reads = 0; }); }
    std::uint32_t failures(std::string const& cid) const {
        auto const it = m_of.find(cid);
        return it == m_of.end() ? 0 : it->second.failed_reads;
    }

    void note_written(std::string const& cid, std::string stored_id) { m_of[cid].written = std::move(stored_id); }
    // The stored record of the message's claim left to settle, forgotten; empty for none.
    std::string take_written(std::string const& cid) {
        auto const it = m_of.find(cid);
        if (it == m_of.end()) return {};
        auto id = std::exchange(it->second.written, std::string());
        tidy(it);
        return id;
    }
    bool written(std::string const& cid) const {
        auto const it = m_of.find(cid);
        return it != m_of.end() && !it->second.written.empty();
    }
    std::set<std::string> written_cids() const;
    // Every stored record of a claim left to settle, forgotten.
    std::vector<std::string> take_all_written();

    // The messages a claim run took by their stored claims, asked about once more before its prompt.
    void hold_check(std::vector<std::string> cids) { m_check = std::move(cids); }
    std::optional<std::vector<std::string>> take_check() { return std::exchange(m_check, std::nullopt); }

private:
    struct Entry {
        bool offered = false, task = false, taken = false, handed_back = false;
        std::uint32_t failed_reads = 0;  // saturating in practice: reset once the claim settles
        std::string written;
        bool empty() const { return !offered && !task && !taken && !handed_back && failed_reads == 0 && written.empty(); }
    };
    using Map = std::map<std::string, Entry>;
    bool has(std::string const& cid, bool Entry::*flag) const {
        auto const it = m_of.find(cid);
        return it != m_of.end() && it->second.*flag;
    }
    std::set<std::string> cids(bool Entry::*flag) const;
    template <class F>
    void change(std::string const& cid, F f) {
        auto const it = m_of.find(cid);
        if (it == m_of.end()) return;
        f(it->second);
        tidy(it);
    }
    void tidy(Map::iterator it) {
        if (it->second.empty()) m_of.erase(it);
    }
    Map m_of;
    std::optional<std::vector<std::string>> m_check;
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
    ChatClaims claims;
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
