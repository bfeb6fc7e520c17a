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
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/closing.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "helper/agent-host/src/relay/lapse.h"
#include "helper/agent-host/src/relay/queue.h"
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
        auto& claims = chat->state.claims;
        // A claim it had here before the take-back no longer keeps it from being taken; a message this
        // computer claims, or whose copy another computer's claim holds, is left as it is.
        if (waiting.taken_back) claims.let_go(cid);
        if (!open || claims.taken(cid) || claims.task_runs(cid)) continue;
        claims.offer(cid);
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
    std::int64_t previous_run = 0;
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
        started = state.host_started;
        window = !reconnected && state.last_run != 0 ? state.last_run - kCatchUpOverlapMs : now - kCatchUpWindowMs;
        previous_run = reconnected ? 0 : state.last_run;
        state.last_run = now;  // a pass that fails to read a thread's messages still counts as run
        // The threads whose read failed in an earlier pass are read back the whole window.
        full_reads = std::exchange(state.reread, {});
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
        // Nothing was read: the next pass looks back from where this one would have.
        std::lock_guard lock(host->catch_up_mutex);
        if (host->catch_up.last_run == now) host->catch_up.last_run = previous_run;
        host->catch_up.reread.insert(full_reads.begin(), full_reads.end());
        co_return;
    }
    // A message whose stored claim binds no one (this computer's own, left from a run that ended;
    // another computer's that lapsed; or none any more on a watched one) is offered again however often
    // it was found, at most once per lapse period, as one nobody took. Its stored claim stays until
    // this computer's claim replaces it in one write (the claim reads the record again first), so that
    // no moment leaves it answered by nobody. The record, or none.
    auto retake = [&](json::Value message, bool ours_known) -> Task<std::optional<json::Value>> {
        std::string const id(json::text_or_empty(message, "id"));
        std::string const thread_id(json::text_or_empty(message, "session"));
        {
            std::lock_guard lock(host->catch_up_mutex);
            if (host->catch_up.retaken.contains(id)) co_return std::nullopt;
        }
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
    // The judgement of each thread's page: its waiting messages offered (those found before, or bound
    // by a claim that no longer binds, taken again), those another computer's claim or pin binds, or
    // this computer's own, watched; the answered, withdrawn and gone ones no longer watched.
    auto read_page = [&](std::vector<json::Value> const& page, std::string const& thread_id, bool full,
                         bool ours_known, PinView& pin) -> Task<void> {
        auto chat = co_await find_held_chat_promptly(host->held, thread_id);
        JudgeHere here;
        here.pin_holds = co_await pin.get();
        here.started = started;
        here.now = now;
        here.at = mono;
        auto const verdict = co_await judge_page(relay, chat, page, here);
        // What a run that ended left open of its answers is closed now (a failed write: by a later pass).
        if (!verdict.to_close.empty())
            (void)co_await close_records(relay, chat ? chat->thread : nullptr, verdict.to_close);
        std::map<std::string, json::Value const*> record_of;
        for (auto const& r : page) record_of.emplace(std::string(json::text_or_empty(r, "id")), &r);
        std::set<std::string> open_ids;  // waiting, or bound by a claim or pin
        std::vector<WaitingMessage> offers;
        std::vector<json::Value> again;
        for (auto const& v : verdict.messages) {
            auto const record = record_of.find(v.id);
            if (v.id.empty() || record == record_of.end()) continue;
            switch (v.verdict) {
                case Verdict::Answered:
                    // While another computer's run still writes its answer, the thread is read back
                    // whole now and then: what that run leaves open once it ends is closed.
                    if (std::ranges::find(verdict.answer_open, v.id) != verdict.answer_open.end()) {
                        relay.watch_message(v.id, thread_id);
                        open_ids.insert(v.id);
                    }
                    continue;
                case Verdict::Withdrawn: continue;
                case Verdict::BoundHere:
                case Verdict::BoundElsewhere:
                    relay.watch_message(v.id, thread_id);
                    open_ids.insert(v.id);
                    continue;
                case Verdict::Free:
                case Verdict::Lapsed: break;
            }
            open_ids.insert(v.id);
            if (!v.waits) continue;
            // (Offered even while another computer's claim binds one of the thread's waiting messages:
            // the claim asks the judgement again, and lets them all be, watched, until it lapses.)
            // A free one found before as a watched one (let be for the thread's pin, or taken back by its
            // stop, say), and one whose claim lapsed, are taken again; a free one is offered once.
            if (v.verdict == Verdict::Lapsed || watched.contains(v.id)) again.push_back(*record->second);
            else if (!seen_before(*host, v.id, now)) offers.push_back(WaitingMessage{*record->second, false});
        }
        if (full)
            for (auto const& [id, thread] : watched) {
                if (thread != thread_id) continue;
                if (!open_ids.contains(id)) relay.unwatch_message(id);  // answered, withdrawn or gone
            }
        for (auto const& [id, thread] : watched)
            if (thread == thread_id && record_of.contains(id) && !open_ids.contains(id)) relay.unwatch_message(id);
        // This computer's own claims from a run that ended, on messages another computer's claim or the
        // thread's pin keeps from it, are taken back: the other computer takes them then.
        std::vector<std::string> lapsed_here;
        for (auto const& v : verdict.messages)
            if (v.own_lapsed && !v.id.empty() && (v.verdict == Verdict::BoundElsewhere || verdict.held_elsewhere))
                lapsed_here.push_back(v.id);
        if (!lapsed_here.empty()) co_await take_back_lapsed_claims(relay, chat, std::move(lapsed_here));
        for (auto& message : again) {
            if (auto taken = co_await retake(std::move(message), ours_known))
                offers.push_back(WaitingMessage{std::move(*taken), true});
        }
        co_await offer(page, thread_id, std::move(offers));
    };
    if (threads->partial) {
        // The list may lack threads: the next pass looks back from where this one did.
        std::lock_guard lock(host->catch_up_mutex);
        if (host->catch_up.last_run == now) host->catch_up.last_run = previous_run;
    }
    std::set<std::string> read_here;
    for (auto const& thread : threads->threads) {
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
            std::lock_guard lock(host->catch_up_mutex);
            host->catch_up.reread.insert(id);  // the next pass reads it back the whole window
            continue;
        }
        PinView pin{relay, id, thread, now, mono, std::nullopt};
        co_await read_page(*page, id, full, true, pin);
    }
    // The watched threads the workspace no longer lists as lately active.
    for (auto const& id : full_reads) {
        if (read_here.contains(id)) continue;
        auto page = co_await relay.jobs->recent_messages(id, whole_window);
        if (!page) {
            std::lock_guard lock(host->catch_up_mutex);
            host->catch_up.reread.insert(id);
            continue;
        }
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
