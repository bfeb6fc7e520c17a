/*
 * Sends a turn's card calls to the records service and runs the two small tasks that accompany a
 * turn. The free functions build a path with encoded ids and a JSON body, then either drop the
 * outcome or reduce a failure to its status. The tasks reach such calls through the jobs object or
 * the turn's workspace instead of a client.
 */
#include "helper/agent-host/src/turn/card_calls.h"

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

// The client is held by reference across the wait, so it must outlive the task; the ids are owned
// copies.
Task<void> card_heartbeat(PbClient& client, std::string card_id, std::string agent_id) {
    json::Value body = json::Value::object();
    body["agent_id"] = std::move(agent_id);
    (void)co_await pb_request(client, Method::Post, fmt::format("/v1/cards/{}/heartbeat", pb_encode(card_id)),
                              std::move(body));
}

Task<std::expected<json::Value, CallStatus>> post_kickoff_permission(PbClient& client, std::string kickoff_id,
                                                                     json::Value body) {
    auto answer = co_await pb_request(client, Method::Post,
                                      fmt::format("/v1/agent-kickoffs/{}/permission", pb_encode(kickoff_id)),
                                      std::move(body));
    if (!answer) co_return std::unexpected(answer.error().status);
    co_return std::move(*answer);
}

Task<void> dismiss_card_question(PbClient& client, std::string card_id, std::string question_id) {
    json::Value body = json::Value::object();
    body["status"] = "dismissed";
    (void)co_await pb_put_path(client,
                               fmt::format("/v1/cards/{}/questions/{}", pb_encode(card_id), pb_encode(question_id)),
                               std::move(body));
}

Task<std::expected<void, CallStatus>> report_task_usage(PbClient& client, std::string card_id, json::Value record) {
    auto answer = co_await pb_request(client, Method::Post,
                                      fmt::format("/v1/agent-runs/card/{}/usage", pb_encode(card_id)),
                                      std::move(record));
    if (answer) co_return std::expected<void, CallStatus>{};
    auto const& failure = answer.error();
    // A 404 is only kept out of the log; the caller still receives it as the failure.
    if (failure.status != 404)
        host_log(fmt::format("agent host: a task's usage did not reach its run ({}): {}", failure.status,
                             failure.message));
    co_return std::unexpected(failure.status);
}

Task<void> card_heartbeat_task(std::string card_id, std::string agent_id, TurnJobsHandle jobs,
                               std::shared_ptr<Latch> stop, CardLimits limits) {
    // Ticks fall on the turn's start plus whole periods; a slow heartbeat delays the next wait.
    auto next = Clock::now();
    for (;;) {
        next += limits.heartbeat;
        // With a 120 s period, a heartbeat sent at 120 s that takes 130 s ends at 250 s, past the
        // tick at 240 s. The next one then goes out at once and the following at 370 s, so missed
        // ticks do not pile up.
        if (next < Clock::now()) next = Clock::now();
        if (co_await stop->wait_until(next)) co_return;
        co_await jobs->card_heartbeat(card_id, agent_id);
        if (stop->is_set()) co_return;
    }
}

Task<void> billing_task(std::string brand, std::shared_ptr<Turn> turn) {
    // The lookup is awaited before the lock is taken, so the turn is not blocked meanwhile.
    auto kind = co_await turn->workspace->billing_kind(std::move(brand));
    std::lock_guard lock(turn->mutex);
    turn->state.billing = std::move(kind);
}

}  // namespace palvenor::agent
