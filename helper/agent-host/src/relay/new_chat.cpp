/*
 * Builds a chat in memory from the outside in: the thread and its detached sync task first, then
 * the agent session that gets the thread as its chat handle, then the turn that gets both. The
 * held chat wraps them last, and the turn's events and change hook are connected once it exists.
 * The thread finds, filters and creates its stored session through callbacks made from the chat's
 * key.
 */
#include "helper/agent-host/src/relay/new_chat.h"

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/relay/records.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

ThreadOps thread_ops_for(ChatKey const& key) {
    ThreadLocator const locator{key};
    ThreadOps ops;
    // Each callback holds its own copy of the locator, so none refers to this function's local
    // after it returns.
    ops.session_filter = [locator](std::string const& user) { return locator.filter(user); };
    ops.pick_session = [locator](std::vector<json::Value> const& records) { return locator.find(records); };
    ops.session_template = [locator] { return locator.create_body(); };
    ops.accept_session = [](json::Value const&) { return true; };
    return ops;
}

HeldChatHandle start_thread(std::shared_ptr<Relay> relay, ChatKey const& key, ChatParts const& parts) {
    std::string device, machine, locale = "en";
    // Copied out now because `relay` is moved into the held chat below; without one the device and
    // machine stay empty.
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

    auto held = held_chat_new(HeldChatParts{key, std::move(relay), thread, session, turn});
    set_turn_event_sender(*turn, parts.events);
    turn->set_change_hook(publication_hook(held));
    return held;
}

}  // namespace palvenor::agent
