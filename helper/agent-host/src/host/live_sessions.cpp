/*
 * Merges two views of the agent sessions into one sorted list: the host's held chats, and the
 * "sessions" items of the status passed in. The chats go first: a listed chat draws its row from
 * its session's snapshot, its running turn's record and the item with the same id, and leaves that
 * id in a set. Items whose id is not in the set then get shorter rows of their own. HeldChatsLive
 * supplies the chats, the agent names and the turn records, and also works without a relay.
 */
#include "helper/agent-host/src/host/live_sessions.h"

#include <algorithm>
#include <set>

#include "helper/agent-host/src/brand_login.h"
#include "helper/agent-host/src/host/lookups.h"

namespace palvenor::agent {
namespace {

std::string text_of(json::Value const* item, std::string_view key) {
    return item ? std::string(json::text_or_empty(*item, key)) : std::string();
}

// False for a null item, a missing key and a value that is not a boolean, so a number 1 does not
// count as true.
bool is_true(json::Value const* item, std::string_view key) {
    if (!item) return false;
    auto const* v = json::member(*item, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The first of the texts that is not empty, else "".
template <class... Texts>
std::string first_given(Texts const&... texts) {
    // The fold runs from left to right and copies only while out is empty, so the order of the
    // arguments is their priority: "", "b", "c" gives "b".
    std::string out;
    ((out.empty() ? (void)(out = texts) : (void)0), ...);
    return out;
}

std::string tool_name(std::string const& brand) { return brand_display_name(brand).value_or(brand); }

// The first item whose "id" is a text equal to the session id; none for an empty id.
json::Value const* matching_item(json::Value const& items, std::string const& session_id) {
    if (session_id.empty()) return nullptr;
    for (auto const& item : items) {
        auto const* id = json::member(item, "id");
        if (id && id->is_string() && id->get_ref<std::string const&>() == session_id) return &item;
    }
    return nullptr;
}

std::uint64_t token_total(json::Value const& status) {
    auto const& total = json::member_or_null(json::member_or_null(status, "tokens"), "total");
    if (total.is_number_unsigned()) return total.get<std::uint64_t>();
    // A JSON number made from a signed integer keeps the signed kind even when it is 7, so it
    // misses the test above. A negative, fractional or absent total ends as 0.
    if (total.is_number_integer() && total.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(total.get<std::int64_t>());
    return 0;
}

LiveSessionRow agent_layer_row(json::Value const& item) {
    LiveSessionRow row;
    row.id = text_of(&item, "id");
    row.brand = text_of(&item, "brand");
    row.tool = tool_name(row.brand);
    row.model = text_of(&item, "model");
    row.effort = text_of(&item, "effort");
    row.busy = is_true(&item, "busy");
    row.lane = is_true(&item, "lane");
    return row;
}

class HeldChatsLive final : public LiveSessionHost {
public:
    HeldChatsLive(std::shared_ptr<HeldChatList> chats, RelayHandle relay)
        : m_chats(std::move(chats)), m_relay(std::move(relay)) {}

    Task<std::vector<HeldChatHandle>> held_chats() override { co_return co_await agent::held_chats(*m_chats); }
    bool agent_is_busy(HeldChat const& chat) override { return agent::agent_is_busy(chat); }
    std::string agent_display_name(std::string const& agent_id) override {
        return m_relay ? agent::agent_display_name(*m_relay, agent_id) : std::string();
    }
    Task<json::Value> running_turn_status(HeldChat const& chat) override {
        // A null record is a valid answer: the row then takes model and effort from the snapshot
        // or the item, and its token count is 0.
        if (!m_relay || !m_relay->options.turn_record) co_return json::Value();
        auto record = co_await m_relay->options.turn_record(hold_chat(chat));
        co_return record ? std::move(*record) : json::Value();
    }

private:
    std::shared_ptr<HeldChatList> m_chats;
    RelayHandle m_relay;
};

}  // namespace

std::shared_ptr<LiveSessionHost> live_session_host(std::shared_ptr<HeldChatList> chats, RelayHandle relay) {
    return std::make_shared<HeldChatsLive>(std::move(chats), std::move(relay));
}

Task<std::vector<LiveSessionRow>> sessions_snapshot_json(LiveSessionHost& host, json::Value status) {
    json::Value items = json::Value::array();
    // matching_item returns pointers into this array, so it must not change while rows are built.
    // Without a "sessions" array it stays empty, and only busy chats are listed.
    if (auto const* sessions = json::member(status, "sessions"); sessions && sessions->is_array()) items = *sessions;
    std::set<std::string> seen;
    std::vector<LiveSessionRow> rows;

    auto const chats = co_await host.held_chats();
    for (auto const& chat : chats) {
        if (!chat || !chat->session) continue;
        auto const snapshot = session_snapshot(*chat->session);
        auto const* item = matching_item(items, snapshot.session_id);
        bool const entry_busy = host.agent_is_busy(*chat);
        if (!entry_busy && !item) continue;  // idle, and the agent layer no longer holds it
        // The set holds back items only: two chats on one session still get a row each.
        seen.insert(snapshot.session_id);

        std::string thread_id, title;
        if (chat->thread) {
            // The texts are copied inside this block so that the thread's lock is released before
            // the turn's status, which also draws on the thread, is awaited.
            auto locked = co_await lock_thread(chat->thread);
            thread_id = locked->session_id;
            title = locked->title;
        }
        json::Value turn = json::Value();
        if (chat->turn && chat->turn->session && session_snapshot(*chat->turn->session).busy)
            turn = co_await host.running_turn_status(*chat);

        LiveSessionRow row;
        auto const card = chat->card_binding();
        // A session without an id yet is listed under its thread's id, or failing that its card's.
        row.id = first_given(snapshot.session_id, thread_id, card ? card->card_id : std::string());
        row.kind = card ? "card" : "workspace";
        row.thread_id = thread_id;
        if (card) {
            row.card_id = card->card_id;
            row.board_id = card->board_id;
        }
        row.card_key = snapshot.branch;
        row.title = title;
        row.agent_id = snapshot.agent_id;
        row.agent_name = first_given(host.agent_display_name(snapshot.agent_id), snapshot.agent_name);
        row.brand = first_given(snapshot.bound_brand, snapshot.brand, text_of(item, "brand"));
        row.tool = tool_name(row.brand);
        // The running turn's value wins over the session's, and that over the item's: a turn on
        // "a" in a session set to "b" shows "a".
        row.model = first_given(text_of(&turn, "model"), snapshot.model, text_of(item, "model"));
        row.effort = first_given(text_of(&turn, "effort"), snapshot.effort, text_of(item, "effort"));
        row.since = text_of(&turn, "since");
        row.doing = text_of(&turn, "doing");
        row.tokens = token_total(turn);
        // Either side can report work: a chat idle by the relay's test is still busy here if its
        // item says so.
        row.busy = entry_busy || is_true(item, "busy");
        row.lane = is_true(item, "lane");
        rows.push_back(std::move(row));
    }

    for (auto const& item : items) {
        auto const* id = json::member(item, "id");
        // An item without a usable id cannot be compared with the chats, so it is left out.
        if (!id || !id->is_string() || id->get_ref<std::string const&>().empty()) continue;
        if (seen.contains(id->get_ref<std::string const&>())) continue;
        rows.push_back(agent_layer_row(item));
    }

    // A busy "b" comes before an idle "a". Rows equal in all three keys keep the order they were
    // built in, chats before items.
    std::stable_sort(rows.begin(), rows.end(), [](LiveSessionRow const& a, LiveSessionRow const& b) {
        if (a.busy != b.busy) return a.busy;
        if (a.title != b.title) return a.title < b.title;
        return a.id < b.id;
    });
    co_return rows;
}

}  // namespace palvenor::agent
