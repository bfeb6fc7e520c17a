#include "helper/agent-host/src/relay/new_chat.h"


#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

json::Value chat_session_template() {
    json::Value backend = json::Value::object();
    backend["kind"] = "acp";
    json::Value out = json::Value::object();
    out["backend"] = std::move(backend);
    return out;
}

json::Value card_session_template(std::string const& card_id) {
    auto out = chat_session_template();
    out["backend"]["card"] = card_id;
    return out;
}

std::string chat_session_filter(std::string const& user, std::string const& session_record_id) {
    return pb_bind_filter("user = {:uid} && id = {:sid}", {{"uid", user}, {"sid", session_record_id}});
}

std::string card_session_filter(std::string const& user, std::string const& card_id) {
    return pb_bind_filter("user = {:uid} && backend.card = {:card}", {{"uid", user}, {"card", card_id}});
}

std::optional<json::Value> chat_session_pick(std::vector<json::Value> const& records,
                                             std::string const& session_record_id) {
    for (auto const& record : records) {
        auto const& id = json::member_or_null(record, "id");
        if (id.is_string() && id.get_ref<std::string const&>() == session_record_id) return record;
    }
    return std::nullopt;
}

std::optional<json::Value> card_session_pick(std::vector<json::Value> const& records, std::string const& card_id) {
    for (auto const& record : records) {
        auto const& card = json::member_or_null(json::member_or_null(record, "backend"), "card");
        if (card.is_string() && card.get_ref<std::string const&>() == card_id) return record;
    }
    return std::nullopt;
}

bool accept_any_session(json::Value const&) { return true; }

ThreadOps thread_ops_for(ChatKey const& key) {
    ThreadOps ops;
    if (auto const* card = std::get_if<CardChat>(&key)) {
        ops.session_filter = [id = card->card_id](std::string const& user) { return card_session_filter(user, id); };
        ops.pick_session = [id = card->card_id](std::vector<json::Value> const& records) {
            return card_session_pick(records, id);
        };
        ops.session_template = [id = card->card_id] { return card_session_template(id); };
    } else {
        auto const& sid = std::get<PlainChat>(key).session_record_id;
        ops.session_filter = [sid](std::string const& user) { return chat_session_filter(user, sid); };
        ops.pick_session = [sid](std::vector<json::Value> const& records) { return chat_session_pick(records, sid); };
        ops.session_template = [] { return chat_session_template(); };
    }
    ops.accept_session = accept_any_session;
    return ops;
}

HeldChatHandle start_thread(std::shared_ptr<Relay> relay, ChatKey const& key, ChatParts const& parts) {
    std::string device, machine, locale = "en";
    if (relay) {
        device = relay->device;
        machine = relay->machine;
        locale = relay->locale;
    }
    auto thread = chat_thread_new(parts.records, device, thread_ops_for(key), parts.create_budget);
    start_detached(parts.executor, "chat sync", chat_sync_task(thread->changed, thread, parts.sync_limits));

    auto session = std::make_shared<AgentSession>();
    session->agent = parts.session_agent;
    session->opener = parts.session_opener;
    if (auto const* card = std::get_if<CardChat>(&key)) {
        session->state.card_id = card->card_id;
        session->state.board_id = card->board_id;
    }
    session->state.permission_level = "ask";
    session_set_chat_handle(*session, thread);

    auto turn = new_turn({.chat = thread,
                          .session = session,
                          .workspace = parts.host_jobs,
                          .executor = parts.executor,
                          .locale = locale,
                          .machine = machine});

    auto held = std::make_shared<HeldChat>();
    held->key = key;
    held->self = held;
    held->relay = std::move(relay);
    held->thread = thread;
    held->session = session;
    held->turn = turn;
    set_turn_event_sender(*turn, parts.events);
    std::weak_ptr<HeldChat> weak = held;
    turn->set_change_hook([weak, hook = parts.on_turn_change] {
        auto chat = weak.lock();
        if (chat && hook) hook(chat);
    });
    return held;
}

}  // namespace palvenor::agent
