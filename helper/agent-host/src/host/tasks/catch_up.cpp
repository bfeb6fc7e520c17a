#include "helper/agent-host/src/host/tasks/catch_up.h"

#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/threads.h"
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

// Whether the stored message carries a claim of this computer made before `before_ms` (a claim
// without a readable time counts as made before).
bool claimed_before(json::Value const& message, std::string_view device, std::int64_t before_ms) {
    auto const& claim = json::member_or_null(json::member_or_null(message, "extra"), "relay_claim");
    if (!claim.is_object() || json::text_or_empty(claim, "device") != device) return false;
    auto const at = parse_timestamp_ms(json::text_or_empty(claim, "at"));
    return !at || *at < before_ms;
}

// Lets go of this computer's claim on the stored message, so that it is taken as one nobody took yet;
// false when the workspace did not take the change.
Task<bool> let_own_claim_go(Relay& relay, json::Value& message) {
    auto extra = json::member_or_null(message, "extra");
    extra.erase("relay_claim");
    std::string id(json::text_or_empty(message, "id"));
    auto written = co_await relay.jobs->patch_message(std::move(id), json::Value{{"extra", extra}});
    if (!written) {
        host_log(fmt::format("agent host: could not take up again a message it had taken: {}", pb_error_text(written.error())));
        co_return false;
    }
    message["extra"] = std::move(extra);
    co_return true;
}

}  // namespace

std::vector<json::Value> claimed_without_reply(std::vector<json::Value> const& records, std::string_view device,
                                               std::int64_t before_ms) {
    std::vector<json::Value> kept;
    bool answered = false;  // something other than a person's message follows
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (json::text_or_empty(*it, "role") != "user") {
            answered = true;
            continue;
        }
        if (answered || !claimed_before(*it, device, before_ms)) continue;
        if (json::is_set(json::member_or_null(json::member_or_null(*it, "extra"), "relay_withdrawn"))) continue;
        if (text::trim_white_space(json::text_or_empty(*it, "content")).empty()) continue;
        kept.insert(kept.begin(), *it);
    }
    return kept;
}

std::string window_start_text(std::int64_t unix_ms) {
    auto text = iso_timestamp_ms(unix_ms);
    if (auto const t = text.find('T'); t != std::string::npos) text[t] = ' ';
    return text;
}

Task<void> catch_up_missed_messages(HostHandlePtr host, bool reconnected) {
    co_await pass_through_executor();
    auto const& parts = host->task_parts;
    auto const now = parts.now_ms();
    std::int64_t window = 0;
    bool take_back_own = false;
    std::int64_t started = 0;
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
    }
    CatchUpBusyMark const mark{*host};
    auto& relay = *host->relay;
    if (!relay.jobs) co_return;
    auto const since = window_start_text(window);
    auto threads = co_await relay.jobs->recent_threads(since);
    if (!threads) {
        host_log(fmt::format("agent host: could not look for messages it missed: {}", pb_error_text(threads.error())));
        if (take_back_own) {
            std::lock_guard lock(host->catch_up_mutex);
            host->catch_up.took_back_own = false;  // the next pass looks for them
        }
        co_return;
    }
    auto hand_on = [&](json::Value message) -> Task<void> {
        std::string const message_id(json::text_or_empty(message, "id"));
        if (message_id.empty() || seen_before(*host, message_id, now) || !parts.dispatch) co_return;
        std::string collection("ai_chat_messages");
        std::string action("create");
        co_await parts.dispatch(host, std::move(collection), std::move(action), std::move(message));
    };
    for (auto const& thread : *threads) {
        std::string const id(json::text_or_empty(thread, "id"));
        if (id.empty()) continue;
        auto backend = json::member_or_null(thread, "backend");
        bool const ours = co_await relay_thread_if_ours(relay, std::move(backend));
        if (!ours) continue;
        auto page = co_await relay.jobs->recent_messages(id, since);
        if (!page) {
            host_log(fmt::format("agent host: could not read a thread for messages it missed: {}",
                                 pb_error_text(page.error())));
            continue;
        }
        // A message this computer took before it stopped, and that got no reply at all, is taken
        // again once after the start (what this start took is its own to answer).
        if (take_back_own)
            for (auto& message : claimed_without_reply(*page, relay.device, started))
                if (co_await let_own_claim_go(relay, message)) co_await hand_on(std::move(message));
        for (auto& message : unseen_messages(*page, relay.device)) co_await hand_on(std::move(message));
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
