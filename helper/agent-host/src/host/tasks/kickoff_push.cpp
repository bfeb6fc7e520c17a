/*
 * Turns one pushed message record into a held chat for the relay. The detached task claims the
 * thread's session id in the host's opening set, then `open_chat_of_message` reads the thread
 * record and checks pin, agent ids and card before it opens anything. A chat that comes back goes
 * to the relay's catch-up with the message id. Each read or opening may suspend for long, so the
 * host's stop is checked again before the steps that could start something.
 */
#include "helper/agent-host/src/host/tasks/kickoff_push.h"


#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/host/open.h"
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"
#include "helper/agent-host/src/relay/lapse.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"

namespace palvenor::agent {
namespace {

// Takes the session record id out of the opening set however the push ends.
struct OpeningEntry {
    // A plain reference: the coroutine that owns this entry must keep its host handle until the
    // entry is destroyed.
    Host& host;
    std::string id;
    ~OpeningEntry() {
        std::lock_guard lock(host.opening_mutex);
        host.opening.erase(id);
    }
};

// Both marks are needed: a set `kickoff` and a non-empty `kickoff_push` text. A message with only
// one of them still has to pass the pin check.
bool explicitly_pushed(json::Value const& message) {
    auto const& extra = json::member_or_null(message, "extra");
    return json::is_set(json::member_or_null(extra, "kickoff")) && !json::text_or_empty(extra, "kickoff_push").empty();
}

}  // namespace

Task<HeldChatHandle> open_chat_of_message(HostHandlePtr host, json::Value message) {
    co_await pass_through_executor();
    std::string const session(json::text_or_empty(message, "session"));
    if (session.empty() || json::text_or_empty(message, "role") != "user") co_return nullptr;
    auto& relay = *host->relay;
    if (!relay.jobs || host_has_stopped(*host)) co_return nullptr;
    auto record = co_await relay.jobs->thread_record(session);
    if (!record) co_return nullptr;
    auto const& backend = json::member_or_null(*record, "backend");
    if (!backend.is_object()) co_return nullptr;
    if (!explicitly_pushed(message)) {
        auto const& seen = json::member_or_null(*record, "relay_seen");
        auto const& parts = host->task_parts;
        if (pin_holds_now(relay, session, backend, seen, parts.now_ms(), parts.monotonic())) {
            // Left to the computer the thread is pinned to, and watched: taken if that one goes.
            relay.watch_message(std::string(json::text_or_empty(message, "id")), session);
            co_return nullptr;
        }
    }
    // The cached agent ids may lag behind, so a miss refreshes them once and asks again; a hit
    // costs no refresh.
    if (!backend_is_ours(backend, local_agent_ids(relay))) {
        co_await refresh_agents_cache(relay);
        if (!backend_is_ours(backend, local_agent_ids(relay))) co_return nullptr;
    }
    std::string const card(json::text_or_empty(backend, "card"));
    HeldChatHandle chat;
    // A card's chat is opened through its board, so the card record must name one. A thread
    // without a card is opened only for the "acp" kind.
    if (!card.empty()) {
        auto card_record = co_await relay.jobs->card_record(card);
        if (!card_record) co_return nullptr;
        std::string const board(json::text_or_empty(*card_record, "board"));
        if (board.empty() || host_has_stopped(*host)) co_return nullptr;
        chat = co_await open_card_chat(*host, card, board);
    } else {
        if (json::text_or_empty(backend, "kind") != "acp" || host_has_stopped(*host)) co_return nullptr;
        chat = co_await open_session_chat(*host, session);
    }
    if (!chat || host_has_stopped(*host)) co_return nullptr;
    co_return chat;
}

Task<void> handle_kickoff_push(HostHandlePtr host, json::Value message) {
    co_await pass_through_executor();
    std::string const session(json::text_or_empty(message, "session"));
    if (session.empty() || json::text_or_empty(message, "role") != "user") co_return;
    {
        // A duplicate returns before `OpeningEntry` exists; otherwise its destructor would erase
        // the id that the other run still holds.
        std::lock_guard lock(host->opening_mutex);
        if (!host->opening.insert(session).second) co_return;  // another push or opening of it runs
    }
    OpeningEntry const entry{*host, session};
    // The id is copied out before `message` is moved away. The host handle is passed as a copy,
    // since `entry` and the lines below still use it.
    std::string id(json::text_or_empty(message, "id"));
    auto chat = co_await open_chat_of_message(host, std::move(message));
    // The relay's catch-up may start an adapter: not once the host has stopped.
    if (!chat || host_has_stopped(*host) || !host->task_parts.relay_catch_up) co_return;
    co_await host->task_parts.relay_catch_up(std::move(chat), std::move(id));
}

void spawn_kickoff_push(HostHandlePtr host, json::Value message) {
    // Taken before the call, because `host` is moved within the same argument list.
    auto ex = host->executor;
    start_detached(ex, "kickoff push", handle_kickoff_push(std::move(host), std::move(message)));
}

}  // namespace palvenor::agent
