#include "helper/agent-host/src/host/tasks/catch_up.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/host/messages.h"
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"
#include "helper/agent-host/src/host/tasks/kickoff_push.h"
#include "helper/agent-host/src/relay/queue.h"
#include "helper/agent-host/src/relay/lapse.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/session/record.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

// Clears the pass's busy mark however the pass ends (an aborted pass included).
struct CatchUpBusyMark {
    Host& host;
    ~CatchUpBusyMark() {
        std::lock_guard lock(host.catch_up_mutex);
        host.catch_up.busy = false;
    }
};

// Marks the message as found now; true when an earlier pass had handed it on already.
bool seen_before(Host& host, std::string const& id, std::int64_t now) {
    std::lock_guard lock(host.catch_up_mutex);
    auto [it, added] = host.catch_up.seen.insert_or_assign(id, now);
    (void)it;
    return !added;
}

// Whether the claim in the stored message of `chat`'s thread is being answered here: a claim runs on
// the chat or its claim task runs, a turn runs on the chat's session, its claim's outcome is not known
// yet, or the thread's copy holds a reply to it after it that the sync may not have stored yet (one
// that names it, or names no message and is this computer's own; a reply still streaming is none).
Task<bool> answered_here(HeldChatHandle chat, std::string record_id) {
    std::string cid;
    bool followed = false;
    {
        auto locked = co_await lock_thread(chat->thread);
        cid = string_map_get(*locked, record_id);
        auto const& messages = locked->messages;
        auto const at = std::ranges::find_if(messages, [&](json::Value const& m) { return message_cid(m) == cid; });
        auto const& device = chat->relay->device;
        followed = at != messages.end() && std::any_of(std::next(at), messages.end(), [&](json::Value const& m) {
                       if (!is_reply(m)) return false;
                       auto const& list = reply_names(m);
                       if (list.is_array() && !list.empty())
                           return std::ranges::any_of(list, [&](json::Value const& id) { return id == record_id; });
                       auto const writer = json::text_or_empty(m, "device");
                       return writer.empty() || writer == device;
                   });
    }
    if (followed || chat->claim_running.load() || session_snapshot(*chat->session).busy) co_return true;
    std::lock_guard lock(chat->state_mutex);
    auto const& state = chat->state;
    co_return !cid.empty() && (state.claim_running_cids.contains(cid) || state.claims_written.contains(cid));
}

// One pass's view of the user's computers as the presence lists them, read once when first asked for.
struct PresenceView {
    Relay& relay;
    std::optional<std::vector<json::Value>> listed;
    Task<std::vector<json::Value> const*> get() {
        if (!listed) listed = co_await relay.jobs->listed_desktops();
        co_return &*listed;
    }
};

// Whether a thread's pin to another computer holds, as one pass judges it: from the thread's record,
// given or read once when first asked for (a record that cannot be read: it holds, and nothing of the
// thread is taken in this pass).
struct PinView {
    Relay& relay;
    std::string thread_id;
    std::optional<json::Value> record;
    std::int64_t now;
    Clock::time_point at;
    std::optional<bool> holds;
    Task<bool> get() {
        if (holds) co_return *holds;
        if (!record) {
            auto read = co_await relay.jobs->thread_record(thread_id);
            if (!read) co_return *(holds = true);
            record = std::move(*read);
        }
        holds = pin_holds_now(relay, thread_id, json::member_or_null(*record, "backend"),
                              json::member_or_null(*record, "relay_seen"), now, at);
        co_return *holds;
    }
};

// Whether `when` (wall-clock ms) fell within `span` of `now`.
bool within(std::int64_t now, std::int64_t when, std::int64_t span) { return now - when < span; }

}  // namespace

Task<void> offer_waiting_messages(HostHandlePtr host, std::string thread_id, std::vector<WaitingMessage> messages) {
    co_await pass_through_executor();
    if (messages.empty() || !host->relay) co_return;
    auto chat = co_await find_held_chat_promptly(host->held, thread_id);
    bool const opened_here = !chat;
    if (opened_here) chat = co_await open_chat_of_message(host, messages.back().record);
    if (!chat || host_has_stopped(*host)) co_return;
    // A chat held already may be loading its thread (a push opens it): the offer waits for that load.
    // A thread that could not be loaded still takes in the messages it can.
    (void)co_await open_relayed_thread(chat);
    if (opened_here && host->task_parts.expire_relayed_asks) co_await host->task_parts.expire_relayed_asks(chat);
    for (auto& waiting : messages) {
        std::string const id(json::text_or_empty(waiting.record, "id"));
        std::string cid;
        bool open = false;
        {
            auto locked = co_await lock_thread(chat->thread);
            cid = string_map_get(*locked, id);
            auto* message = cid.empty() ? nullptr : message_by_cid(locked->messages, cid);
            if (message && waiting.taken_back) {
                // The thread's copy loses the claim that no longer binds, and so does what the thread
                // counts as stored: the sync writes only the claim that replaces it.
                message->erase("relay_claim");
                if (auto stored = locked->synced.find(cid); stored != locked->synced.end())
                    stored->second.text = history_json(*message);
            }
            open = message && is_open_user_message(*message);
        }
        if (cid.empty()) {
            // Not in the thread yet: taken in as the workspace holds it, waiting for a claim (a
            // taken-back one without the claim that no longer binds: the claim replaces it).
            if (auto extra = waiting.record.find("extra"); waiting.taken_back && extra != waiting.record.end() && extra->is_object())
                extra->erase("relay_claim");
            auto const change = co_await handle_message_record(chat, "create", std::move(waiting.record), nullptr);
            if (change.kind != MessageChange::Kind::Created) continue;
            cid = change.cid;
            open = true;
        }
        std::lock_guard lock(chat->state_mutex);
        auto& state = chat->state;
        // A claim it had here before the take-back no longer keeps it from being taken; a message this
        // computer claims, or whose copy another computer's claim holds, is left as it is.
        if (waiting.taken_back) state.claimed_cids.erase(cid);
        if (!open || state.claimed_cids.contains(cid) || state.claim_running_cids.contains(cid)) continue;
        state.pending_cids.insert(std::move(cid));
    }
    co_await run_next_batch(std::move(chat));
}

Task<void> catch_up_missed_messages(HostHandlePtr host, bool reconnected) {
    co_await pass_through_executor();
    auto const& parts = host->task_parts;
    auto const now = parts.now_ms();
    auto const mono = parts.monotonic();
    auto& relay = *host->relay;
    auto const lapse = static_cast<std::int64_t>(relay.options.flow.claim_lapse.count());
    std::int64_t window = 0;
    bool take_back_own = false;
    std::int64_t started = 0;
    std::set<std::string> full_reads;  // the watched threads read back the whole window in this pass
    auto const watched = relay.watched_messages();
    {
        std::lock_guard lock(host->catch_up_mutex);
        auto& state = host->catch_up;
        if (state.busy) {
            if (reconnected) state.last_run = 0;  // the next periodic pass looks back the whole window
            co_return;
        }
        state.busy = true;
        take_back_own = !std::exchange(state.took_back_own, true);
        started = state.host_started;
        window = !reconnected && state.last_run != 0 ? state.last_run - kCatchUpOverlapMs : now - kCatchUpWindowMs;
        state.last_run = now;  // a pass that fails below still counts as run
        std::erase_if(state.seen, [&](auto const& entry) { return now - entry.second >= kCatchUpSeenMs; });
        std::erase_if(state.retaken, [&](auto const& entry) { return !within(now, entry.second, lapse); });
        // A watched thread is read back the whole window once every third of the lapse period.
        std::erase_if(state.watch_reads, [&](auto const& entry) {
            return std::ranges::none_of(watched, [&](auto const& w) { return w.second == entry.first; });
        });
        for (auto const& [message, thread] : watched) {
            (void)message;
            auto [it, added] = state.watch_reads.try_emplace(thread, now);
            if (!added && !within(now, it->second, lapse / 3)) {
                full_reads.insert(thread);
                it->second = now;
            }
        }
    }
    CatchUpBusyMark const mark{*host};
    if (!relay.jobs) co_return;
    auto const since = window_start_text(window);
    auto const whole_window = window_start_text(now - kCatchUpWindowMs);
    auto threads = co_await relay.jobs->recent_threads(since);
    if (!threads) {
        host_log(fmt::format("agent host: could not look for messages it missed: {}", pb_error_text(threads.error())));
        if (take_back_own) {
            std::lock_guard lock(host->catch_up_mutex);
            host->catch_up.took_back_own = false;  // the next pass looks for them
        }
        co_return;
    }
    // A message whose stored claim binds no one (this computer's own, left without a reply while
    // nothing for it runs here; another computer's that lapsed; or none any more on a watched one) is
    // offered again however often it was found, at most once per lapse period, as one nobody took.
    // Its stored claim stays until this computer's claim replaces it in one write (the claim reads
    // the record again first), so that no moment leaves it answered by nobody. The record, or none.
    auto retake = [&](json::Value message, bool ours_known) -> Task<std::optional<json::Value>> {
        std::string const id(json::text_or_empty(message, "id"));
        std::string const thread_id(json::text_or_empty(message, "session"));
        {
            std::lock_guard lock(host->catch_up_mutex);
            if (host->catch_up.retaken.contains(id)) co_return std::nullopt;
        }
        auto chat = co_await find_held_chat_promptly(host->held, thread_id);
        if (chat && co_await answered_here(chat, id)) co_return std::nullopt;
        if (!ours_known) {
            auto record = co_await relay.jobs->thread_record(thread_id);
            if (!record) co_return std::nullopt;
            if (!co_await relay_thread_if_ours(relay, json::member_or_null(*record, "backend"))) {
                relay.unwatch_message(id);
                co_return std::nullopt;
            }
        }
        {
            std::lock_guard lock(host->catch_up_mutex);
            host->catch_up.retaken.insert_or_assign(id, now);
            host->catch_up.seen.insert_or_assign(id, now);
        }
        co_return message;
    };
    // What a thread's page leaves to offer goes to its chat at once, in the page's order, so that the
    // messages that wait together are taken together.
    auto offer = [&](std::vector<json::Value> const& page, std::string const& thread_id,
                     std::vector<WaitingMessage> offers) -> Task<void> {
        if (offers.empty()) co_return;
        std::map<std::string, std::size_t, std::less<>> place;
        for (std::size_t i = 0; i < page.size(); ++i) place.try_emplace(std::string(json::text_or_empty(page[i], "id")), i);
        auto const place_of = [&](WaitingMessage const& w) {
            auto const it = place.find(json::text_or_empty(w.record, "id"));
            return it == place.end() ? page.size() : it->second;
        };
        std::ranges::stable_sort(offers, {}, place_of);
        if (parts.offer_waiting) co_await parts.offer_waiting(host, thread_id, std::move(offers));
        else co_await offer_waiting_messages(host, thread_id, std::move(offers));
    };
    PresenceView presence{relay, std::nullopt};
    auto read_page = [&](std::vector<json::Value> const& page, std::string const& thread_id, bool full,
                         bool ours_known, PinView& pin) -> Task<void> {
        auto const waiting = unseen_messages(page, relay.device);
        std::set<std::string> open_ids;  // waiting for a claim or bound by none
        for (auto const& m : waiting) open_ids.insert(std::string(json::text_or_empty(m, "id")));
        std::vector<json::Value> again;
        for (auto& message : claimed_without_reply(page, relay.device)) {
            std::string const id(json::text_or_empty(message, "id"));
            auto const& claim = json::member_or_null(json::member_or_null(message, "extra"), "relay_claim");
            if (json::text_or_empty(claim, "device") == relay.device) {
                // This computer's own claim: taken again when made before this start (the first pass),
                // or when it is older than the lapse period; meanwhile watched unless it is being
                // answered here.
                auto const at = parse_timestamp_ms(json::text_or_empty(claim, "at"));
                bool const before_start = take_back_own && (!at || *at < started);
                if (before_start || !at || !within(now, *at, lapse)) {
                    again.push_back(message);
                } else if (auto chat = co_await find_held_chat_promptly(host->held, thread_id);
                           !chat || !co_await answered_here(chat, id)) {
                    relay.watch_message(id, thread_id);
                }
                open_ids.insert(id);
                continue;
            }
            // Another computer's: looked at again until it is answered, or until neither its claim
            // binds nor the thread's pin to another computer holds.
            if (claim_binds_now(relay, id, claim, *co_await presence.get(), now, mono) || co_await pin.get()) {
                relay.watch_message(id, thread_id);
                open_ids.insert(id);
                continue;
            }
            again.push_back(message);
            open_ids.insert(id);
        }
        if (full)
            for (auto const& [id, thread] : watched) {
                if (thread != thread_id) continue;
                if (!open_ids.contains(id)) relay.unwatch_message(id);  // answered, withdrawn or gone
            }
        std::vector<WaitingMessage> offers;
        for (auto const& message : waiting) {
            std::string const id(json::text_or_empty(message, "id"));
            // A watched message found without a claim (let be for the thread's pin, or taken back by
            // its stop, say) is offered again once the thread's pin to another computer no longer
            // holds; until then it stays watched.
            if (!watched.contains(id)) {
                if (!id.empty() && !seen_before(*host, id, now)) offers.push_back(WaitingMessage{message, false});
            } else if (!co_await pin.get()) {
                again.push_back(message);
            }
        }
        for (auto& message : again) {
            if (auto taken = co_await retake(std::move(message), ours_known))
                offers.push_back(WaitingMessage{std::move(*taken), true});
        }
        co_await offer(page, thread_id, std::move(offers));
    };
    std::set<std::string> read_here;
    for (auto const& thread : *threads) {
        std::string const id(json::text_or_empty(thread, "id"));
        if (id.empty()) continue;
        auto backend = json::member_or_null(thread, "backend");
        bool const ours = co_await relay_thread_if_ours(relay, std::move(backend));
        if (!ours) continue;
        bool const full = full_reads.contains(id);
        read_here.insert(id);
        auto page = co_await relay.jobs->recent_messages(id, full ? whole_window : since);
        if (!page) {
            host_log(fmt::format("agent host: could not read a thread for messages it missed: {}",
                                 pb_error_text(page.error())));
            continue;
        }
        PinView pin{relay, id, thread, now, mono, std::nullopt};
        co_await read_page(*page, id, full, true, pin);
    }
    // The watched threads the workspace no longer lists as lately active.
    for (auto const& id : full_reads) {
        if (read_here.contains(id)) continue;
        auto page = co_await relay.jobs->recent_messages(id, whole_window);
        if (!page) continue;
        PinView pin{relay, id, std::nullopt, now, mono, std::nullopt};
        co_await read_page(*page, id, true, false, pin);
    }
}

Task<void> catch_up_task(HostHandlePtr host, CatchUpLimits limits, std::atomic<std::uint64_t>* started) {
    std::function<Task<void>()> round = [host] {
        auto const& replaced = host->task_parts.catch_up_round;
        return replaced ? replaced(host) : catch_up_missed_messages(host, false);
    };
    co_await run_periodic(limits.period, FirstRound::AfterPeriod, std::move(round), started);
}

Task<void> reconnect_catch_up(HostHandlePtr host) {
    co_await poll_kickoffs_now(host);
    co_await catch_up_missed_messages(host, true);
}

void spawn_reconnect_catch_up(HostHandlePtr host) {
    auto ex = host->executor;
    start_detached(ex, "reconnect catch-up", reconnect_catch_up(std::move(host)));
}

}  // namespace palvenor::agent
