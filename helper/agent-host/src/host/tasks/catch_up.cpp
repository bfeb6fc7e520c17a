#include "helper/agent-host/src/host/tasks/catch_up.h"

#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/threads.h"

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

}  // namespace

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
    {
        std::lock_guard lock(host->catch_up_mutex);
        auto& state = host->catch_up;
        if (state.busy) {
            if (reconnected) state.last_run = 0;  // the next periodic pass looks back the whole window
            co_return;
        }
        state.busy = true;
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
        co_return;
    }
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
        for (auto& message : unseen_messages(*page, relay.device)) {
            std::string const message_id(json::text_or_empty(message, "id"));
            if (message_id.empty() || seen_before(*host, message_id, now)) continue;
            if (!parts.dispatch) continue;
            std::string collection("ai_chat_messages");
            std::string action("create");
            co_await parts.dispatch(host, std::move(collection), std::move(action), std::move(message));
        }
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
