/*
 * Asks for the open kickoffs and, for each one, opens the card's chat, loads its thread and tries
 * to claim the message. The periodic round and the immediate poll share `host->poll` under
 * `poll_mutex`: `busy` admits one poll at a time and `last_poll` spaces them. The immediate poll
 * waits until `busy` clears, drops the spacing and then takes the same path.
 */
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"

#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/host/open.h"
#include "helper/agent-host/src/relay/threads.h"

namespace palvenor::agent {
namespace {

// Clears the poll's busy mark however the poll ends (an aborted poll included).
struct PollBusyMark {
    Host& host;
    // Takes `poll_mutex` itself, so the mark must not be destroyed in a scope that already holds
    // it.
    ~PollBusyMark() {
        std::lock_guard lock(host.poll_mutex);
        host.poll.busy = false;
    }
};

Task<void> expire_asks(Host& host, HeldChatHandle const& chat) {
    if (auto const& expire = host.task_parts.expire_relayed_asks) {
        auto held = chat;
        co_await expire(std::move(held));
    }
}

Task<bool> claim(Host& host, HeldChatHandle const& chat, std::string const& kickoff_id) {
    auto const& claim_message = host.task_parts.claim_relay_message;
    // Without the hook nothing is claimed, and the caller goes on to its reload and second try.
    if (!claim_message) co_return false;
    auto held = chat;
    auto id = kickoff_id;
    co_return co_await claim_message(std::move(held), std::move(id));
}

}  // namespace

// A host that has no state or no agent yet counts as not stopped.
bool host_has_stopped(Host const& host) { return host.host_state && host.host_state->agent && adapters_stopped(*host.host_state->agent); }

Task<void> claim_open_kickoffs(HostHandlePtr host) {
    co_await pass_through_executor();
    auto const& parts = host->task_parts;
    {
        std::lock_guard lock(host->poll_mutex);
        auto& state = host->poll;
        // Tested and set under one lock, so two callers cannot both get through. The block ends
        // before the first request, so the mutex is not held across a wait.
        if (state.busy) co_return;
        if (state.last_poll && parts.monotonic() - *state.last_poll < kKickoffPollSpacing) co_return;
        state.busy = true;
    }
    // Made only after this call has set `busy`; made earlier, the returns above would clear the
    // mark of another running poll.
    PollBusyMark const mark{*host};
    auto& relay = *host->relay;
    if (!relay.jobs) co_return;
    auto items = co_await relay.jobs->my_kickoffs();
    if (!items) {
        host_log(fmt::format("agent host: could not ask for the kickoffs nobody took: {}", pb_error_text(items.error())));
        co_return;
    }
    {
        // Stamped only once an answer came, so a failed request does not hold back the next round,
        // and the spacing counts from the answer rather than from the request.
        auto const answered = parts.monotonic();
        std::lock_guard lock(host->poll_mutex);
        host->poll.last_poll = answered;
    }
    for (auto const& item : *items) {
        if (host_has_stopped(*host)) co_return;  // nothing new starts after the stop
        std::string const id(json::text_or_empty(item, "id"));
        std::string const card(json::text_or_empty(item, "card"));
        std::string const board(json::text_or_empty(item, "board"));
        if (id.empty() || card.empty() || board.empty()) continue;
        auto chat = co_await open_card_chat(*host, card, board);
        if (!chat) continue;
        bool const opened = co_await open_relayed_thread(chat);
        if (!opened) continue;
        co_await expire_asks(*host, chat);
        bool const claimed = co_await claim(*host, chat, id);
        // A claimed kickoff needs no reload; otherwise the second try below is the last in this
        // poll, and its result changes nothing here.
        if (claimed) continue;
        // The thread may not hold the kickoff's message yet: once more after a reload.
        co_await refresh_relayed_thread(chat);
        co_await expire_asks(*host, chat);
        co_await claim(*host, chat, id);
    }
}

Task<void> kickoff_poll_task(HostHandlePtr host, KickoffPollLimits limits, std::atomic<std::uint64_t>* started) {
    std::function<Task<void>()> round = [host] {
        // Looked up on every round, so a replacement set later takes effect from the next one.
        auto const& replaced = host->task_parts.kickoff_poll_round;
        return replaced ? replaced(host) : claim_open_kickoffs(host);
    };
    co_await run_periodic(limits.period, FirstRound::AtOnce, std::move(round), started);
}

Task<void> poll_kickoffs_now(HostHandlePtr host) {
    co_await pass_through_executor();
    for (;;) {
        {
            std::lock_guard lock(host->poll_mutex);
            if (!host->poll.busy) {
                // Another poll may still start before the call below, which then returns at its
                // busy check; that poll began after this reset, so the kickoffs are asked for
                // anyway.
                host->poll.last_poll.reset();  // the poll below is not skipped for its spacing
                break;
            }
        }
        // Checked between waits, with the mutex released, so a stop ends the waiting even while
        // `busy` stays set.
        if (host_has_stopped(*host)) co_return;
        co_await sleep_for(host->task_parts.poll_wait);
    }
    if (host_has_stopped(*host)) co_return;
    co_await claim_open_kickoffs(host);
}

Task<void> kickoff_poll_now_task(HostHandlePtr host) { co_await poll_kickoffs_now(std::move(host)); }

void spawn_kickoff_poll_now(HostHandlePtr host) {
    // Copied out first: the order in which call arguments are evaluated is not fixed, and `host`
    // is moved from in the same call.
    auto ex = host->executor;
    start_detached(ex, "immediate kickoff poll", kickoff_poll_now_task(std::move(host)));
}

}  // namespace palvenor::agent
