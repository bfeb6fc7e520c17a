/*
 * Keeps the relay's shared state behind locks and starts the background work of its chats. Readers
 * of the agents work on a copy of the cache, which a successful fetch replaces whole, so no lock
 * is held while they search it. Work for a chat first turns a plain reference into an owning
 * handle with hold_chat, then passes through start_chat_task, which drops it once the relay is
 * stopping. The remaining functions derive display names, runnable agents, models, failure texts
 * and pending answers from that cache and from stored JSON.
 */
#include "helper/agent-host/src/relay/relay.h"

#include <stdexcept>


#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/chat/thread/items.h"
#include "helper/agent-host/src/relay/heartbeat.h"
#include "helper/agent-host/src/relay/inbound.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "platform/text.h"

namespace palvenor::agent {

StatusHubHandle status_hub_new(CapacityProvider snapshot) {
    auto hub = std::make_shared<StatusHub>();
    hub->snapshot = std::move(snapshot);
    return hub;
}

// Erasing a key that is not in the set does nothing, so a second call for the same cid is
// harmless.
void forget_in_flight(StatusHub& hub, std::string const& key) {
    std::lock_guard lock(hub.in_flight_mutex);
    hub.in_flight.erase(key);
}

Relay::Relay(std::string device_, std::string machine_, std::string user_id_, std::string locale_,
             HostJobsHandle jobs_, StatusHubHandle hub_, RelayOptions options_)
    : device(std::move(device_)),
      machine(std::move(machine_)),
      user_id(std::move(user_id_)),
      locale(std::move(locale_)),
      jobs(std::move(jobs_)),
      hub(std::move(hub_)),
      options(std::move(options_)) {}

std::optional<AgentsCache> Relay::agents_cache() const {
    std::lock_guard lock(m_cache_mutex);
    return m_cache;
}

// A reader that took its copy earlier goes on with the old list; only later calls of agents_cache
// see the new one.
void Relay::store_agents(Clock::time_point fetched_at, std::vector<json::Value> agents) {
    std::lock_guard lock(m_cache_mutex);
    m_cache = AgentsCache{fetched_at, std::move(agents)};
}

void Relay::watch_message(std::string message_id, std::string thread_id) {
    if (message_id.empty() || thread_id.empty()) return;
    std::lock_guard lock(m_watch_mutex);
    // A message watched again keeps one entry, which then points to the thread given last.
    m_watched.insert_or_assign(std::move(message_id), std::move(thread_id));
}

void Relay::unwatch_message(std::string const& message_id) {
    std::lock_guard lock(m_watch_mutex);
    m_watched.erase(message_id);
}

// Returning a copy lets the caller unwatch messages while it walks the result; doing that under
// this non-recursive lock would deadlock.
std::map<std::string, std::string> Relay::watched_messages() const {
    std::lock_guard lock(m_watch_mutex);
    return m_watched;
}

std::int64_t Relay::wall_now() const { return options.wall_ms ? options.wall_ms() : now_ms(); }

// Fits measuring spans, since a monotonic clock does not jump when the system time is set; its
// instants mean nothing to another computer, so stamps use wall_now.
Clock::time_point Relay::steady_now() const { return options.monotonic ? options.monotonic() : Clock::now(); }

RelayHandle relay_new(std::string device, std::string machine, std::string user_id, std::string locale,
                      HostJobsHandle jobs, StatusHubHandle hub, RelayOptions options) {
    return std::make_shared<Relay>(std::move(device), std::move(machine), std::move(user_id), std::move(locale),
                                   std::move(jobs), std::move(hub), std::move(options));
}

// None means the cache was never filled; an empty list means a fetch succeeded and found no
// agents. The move below empties only the local copy.
std::optional<std::vector<json::Value>> cached_agents(Relay const& relay) {
    auto cache = relay.agents_cache();
    if (!cache) return std::nullopt;
    return std::move(cache->agents);
}

// Takes the relay by reference across suspension points, so the caller must keep it alive until
// the task ends.
Task<void> refresh_agents_cache(Relay& relay) {
    co_await pass_through_executor();
    if (!relay.jobs) co_return;
    auto agents = co_await relay.jobs->user_agents();
    // An empty list from a successful fetch does replace the cache; only a failed fetch leaves it
    // alone.
    if (agents) relay.store_agents(Clock::now(), std::move(*agents));
}

// None covers both a cache never filled and an id not found in it, so a caller cannot tell an
// unknown agent from one not fetched yet.
std::optional<json::Value> cached_agent(Relay const& relay, std::string_view agent_id) {
    auto cache = relay.agents_cache();
    if (!cache) return std::nullopt;
    return find_by_id(std::move(cache->agents), std::string(agent_id));
}

std::optional<std::vector<std::string>> local_agent_ids(Relay const& relay) {
    auto const switches = relay.jobs ? relay.jobs->brand_switches() : json::Value();
    auto agents = cached_agents(relay);
    if (!agents) return std::nullopt;
    std::vector<std::string> ids;
    for (auto const& a : *agents) {
        auto const& local = json::member_or_null(a, "agent_local_access");
        // A boolean agent_local_access decides alone: false keeps the agent out even if it has a
        // token. The token counts only when that field is missing or not a boolean.
        bool const may = local.is_boolean() ? local.get<bool>() : json::is_set(json::member_or_null(a, "has_token"));
        if (!may || !agent_brand_allowed(a, switches)) continue;
        auto const& id = json::member_or_null(a, "id");
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

std::string agent_display_name(Relay const& relay, std::string_view agent_id) {
    auto const agent = cached_agent(relay, agent_id);
    if (!agent) return {};
    auto const& name = json::member_or_null(*agent, "name");
    if (name.is_string() && !name.get_ref<std::string const&>().empty()) return name.get<std::string>();
    auto const& username = json::member_or_null(*agent, "username");
    if (username.is_string()) return username.get<std::string>();
    return {};
}

std::vector<std::string> session_agent_brands(HeldChat const& chat) {
    auto const snapshot = session_snapshot(*chat.session);
    auto const agent = cached_agent(*chat.relay, snapshot.agent_id);
    if (!agent) return {};
    return agent_acp_brands(*agent);
}

std::vector<std::string> brand_models(HeldChat const& chat, std::string const& brand) {
    if (chat.relay->jobs) {
        auto models = chat.relay->jobs->models_of_brand(brand);
        // An empty list from the host counts as no answer and falls through to the brand table; a
        // brand the table does not list either gives an empty result.
        if (!models.empty()) return models;
    }
    std::vector<std::string> out;
    auto const& listed = json::member_or_null(json::member_or_null(brands_table(), "models"), brand);
    if (!listed.is_array()) return out;
    for (auto const& m : listed)
        if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
}

namespace {

// The handling of an inbound message, holding the chat until it ends.
Task<void> inbound_message_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
    co_await pass_through_executor();
    co_await handle_inbound_message(std::move(chat), std::move(message), std::move(batch));
}

// The handle is taken by value so that the coroutine owns it: the caller's reference may be gone
// by the time the task runs.
Task<void> relay_state_task(HeldChatHandle chat) {
    co_await pass_through_executor();
    co_await publish_relay_state(std::move(chat));
}

asio::any_io_executor chat_executor(HeldChat const& chat) {
    // A chat without a turn, or whose turn has no executor, has nowhere to run work, and that is
    // reported as the same fault as a chat no longer held.
    if (!chat.turn || !chat.turn->executor) throw std::logic_error("a chat is used only while it is held");
    return chat.turn->executor;
}

}  // namespace

// The self link is weak, so it yields a handle only while some other owner still keeps the chat
// alive.
HeldChatHandle hold_chat(HeldChat const& chat) {
    auto held = chat.self.lock();
    if (!held) throw std::logic_error("a chat is used only while it is held");
    return held;
}

void start_chat_task(HeldChat const& chat, std::string_view name, Task<void> task) {
    // Fetched before the stop test, so a chat that is not held throws even while the relay is
    // stopping.
    auto ex = chat_executor(chat);
    // The task is dropped together with the chat handle it carries, and the caller gets no sign of
    // it.
    if (chat.relay->stopping.load()) return;
    (void)chat.relay->tasks.start(ex, name, std::move(task));
}

void spawn_with_chat(HeldChat const& chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
    auto held = hold_chat(chat);
    start_chat_task(chat, "inbound message", inbound_message_task(std::move(held), std::move(message), std::move(batch)));
}

void request_relay_publish(HeldChat const& chat) {
    auto held = hold_chat(chat);
    start_chat_task(chat, "relay state publish", relay_state_task(std::move(held)));
}

std::function<void()> publication_hook(std::weak_ptr<HeldChat> chat) {
    return [chat = std::move(chat)] {
        // The locked handle lives through the call, so hold_chat inside request_relay_publish
        // finds an owner. Holding a strong handle in the hook instead would keep the chat alive
        // for as long as the hook exists.
        if (auto held = chat.lock()) request_relay_publish(*held);
    };
}

bool agent_is_busy(HeldChat const& chat) {
    // A running claim counts as busy even before the session itself reports a turn. The answer is
    // a momentary view and may be out of date once returned.
    if (chat.claim_running.load()) return true;
    return session_snapshot(*chat.session).busy;
}

std::string setup_failure(HeldChat const& chat, SetupFailure const& failure) {
    auto const& locale = chat.relay->locale;
    if (failure.code == "signed_out") {
        std::string_view message = failure.message;
        // The brand is read from the text before the first colon: "codex: no login" gives "codex".
        // Without a colon, find returns npos and substr takes the whole message.
        auto const colon = message.find(':');
        auto const brand = std::string(text::trim_white_space(message.substr(0, colon)));
        struct Login { char const* brand; char const* command; };
        static constexpr Login kLogins[] = {
            {"claude", "claude auth login"}, {"codex", "codex login"}, {"cursor", "agent login"}, {"grok", "grok login"},
        };
        // A brand outside the table leaves the loop without a return and ends at the general
        // setup_failed text.
        for (auto const& l : kLogins) {
            if (brand != l.brand) continue;
            auto const tool = brand_name(brand);
            return translate(locale, "assistant.acp.signed_out", {{"tool", tool}, {"command", l.command}});
        }
    } else if (failure.code == "tools_unreachable") {
        return translate(locale, "assistant.acp.tools_unreachable");
    }
    return translate(locale, "card_chat.setup_failed");
}

// Refusing is the default, so an unknown or misspelt choice cannot grant a permission.
std::string answer_word(std::string_view option_kind) {
    if (option_kind == "allow_once" || option_kind == "allow_always") return std::string(option_kind);
    return "reject";
}

bool read_change_request(json::Value const& change_request, json::Value const& message,
                         std::vector<PendingAnswer>& answers) {
    auto const& kind = json::member_or_null(message, "kind");
    bool const relayed = json::is_set(json::member_or_null(message, "acp"));
    bool const live = json::is_set(json::member_or_null(json::member_or_null(message, "state"), "request_id"));
    // All three must hold: a text kind (needed by get_ref below), an "acp" member that marks the
    // message as relayed, and a request id in its state that shows the request is still open.
    if (!kind.is_string() || !relayed || !live) return false;
    bool const decided = json::is_set(json::member_or_null(message, "decided"));
    auto const& k = kind.get_ref<std::string const&>();
    if (k == "ask") {
        auto const& remote = json::member_or_null(change_request, "remote_answer");
        // True with nothing appended: the message is the right one but has no new answer. Skipping
        // a decided message keeps a repeated change request from answering it twice.
        if (!json::is_set(remote) || decided) return true;
        auto const& given = json::member_or_null(remote, "answers");
        // A set remote_answer whose "answers" is missing or null is still appended, with none in
        // place of the answers.
        answers.push_back(AskAnswer{message_cid(message), given.is_null() ? std::nullopt : std::optional(given)});
        return true;
    }
    if (k == "approval") {
        auto const& choice = json::member_or_null(change_request, "remote_choice");
        if (!choice.is_string() || choice.get_ref<std::string const&>().empty() || decided) return true;
        // The raw choice passes through answer_word: "allow_once" stays as it is, while "yes"
        // becomes "reject".
        answers.push_back(ApprovalAnswer{message_cid(message), answer_word(choice.get_ref<std::string const&>())});
        return true;
    }
    return false;
}

}  // namespace palvenor::agent
