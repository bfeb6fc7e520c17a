/*
 * Decides what becomes of a warm lane when a task's turn is over. settle_task_lane finds the lane
 * by the snapshot's card and removes it if its session is no longer the task's. Otherwise
 * lane_goes_on checks the turn, the folder and the newest run, in that order. A yes counts the
 * task and may retire the lane; a no takes the lane out of the table and clears the session's held
 * mark. The result is true only after a retirement.
 */
#include "helper/agent-host/src/setup/lanes/settle.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/lane/landed.h"
#include "helper/agent-host/src/setup/lanes/warm.h"

namespace palvenor::agent {
namespace {

bool ends_lane(json::Value const& status) {
    if (!status.is_string()) return false;
    auto const& s = status.get_ref<std::string const&>();
    return s == "failed" || s == "blocked" || s == "cancelled" || s == "needs_input";
}

// Whether the lane may take another task after this one.
Task<bool> lane_goes_on(HostState& host, Lane const& lane, std::string const& card, std::string const& agent_id,
                        bool turn_ended) {
    if (!turn_ended) co_return false;
    auto look = [folder = lane.folder, branch = lane.branch,
                 clean = lane.no_worktree ? CleanIsEnough::Yes : CleanIsEnough::No, limits = host.limits.git] {
        return lane_work_landed(folder, branch, clean, limits);
    };
    bool ready = false;
    // An exception from the pool counts as not ready, so a lane whose folder could not be examined
    // takes no further task.
    try {
        ready = co_await run_blocking(host.agent->pool, std::move(look));
    } catch (...) {
        ready = false;
    }
    if (!ready) co_return false;
    ListQuery query;
    query.filter = pb_bind_filter("card = {:card} && agent = {:agent}", {{"card", card}, {"agent", agent_id}});
    // Newest first, and one record is asked for, so a "failed" run followed by a later "done" one
    // does not end the lane. A task without a run record does not end it either.
    query.sort = "-created";
    query.fields = "status";
    auto runs = co_await pb_list(*host.records, std::string("agent_runs"), std::move(query), 1, 1);
    if (!runs) {
        host_log(fmt::format("agent host: a warm lane could not read its task's run: {}", pb_error_text(runs.error())));
        co_return false;
    }
    if (!runs->empty() && ends_lane(json::member_or_null(runs->front(), "status"))) co_return false;
    co_return true;
}

}  // namespace

Task<bool> settle_task_lane(HostState& host, SessionSnapshot snapshot, bool turn_ended) {
    auto const card = std::move(snapshot.card_id);
    auto const agent_id = std::move(snapshot.agent_id);
    auto const session_id = std::move(snapshot.session_id);
    auto const cost = snapshot.last_cost;  // the next task's costs count from here
    // Frees the rest of the snapshot, which would otherwise stay in the coroutine frame through
    // the awaits below.
    snapshot = SessionSnapshot{};
    auto& agent = *host.agent;
    co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends
    if (card.empty()) co_return false;
    auto lane = lane_for_task(host.lanes, card);
    if (!lane) co_return false;
    // The session dropped below is the lane's and not the one the task is now bound to, so false
    // is right: the task keeps its binding.
    if (lane->session_id != session_id) {
        host_log("agent host: a warm lane's task lost its session in the turn; the lane retires");
        (void)lane_remove(host.lanes, lane->key);
        co_await set_session_held(agent, lane->session_id, false);
        co_await drop_agent_session_task(agent, lane->session_id);
        co_return false;
    }
    if (co_await lane_goes_on(host, *lane, card, agent_id, turn_ended)) {
        auto retiring = lane_finish_task(host.lanes, lane->key, cost);
        // No lane handed back means that it stays in the table, its session open for another task.
        if (!retiring) co_return false;
        co_await retire_warm_lane(host, std::move(*retiring));
        co_return true;  // the retirement closed the task's session
    }
    (void)lane_remove(host.lanes, lane->key);
    co_await set_session_held(agent, lane->session_id, false);
    co_return false;
}

}  // namespace palvenor::agent
