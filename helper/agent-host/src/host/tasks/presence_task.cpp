/*
 * Runs the presence tick. The overview feeds the model tables, finished fetches are merged in, and
 * the resulting entry goes to the publisher, whose answer decides whether the kickoff poll starts.
 * The tables outlive the single round, which is how a fetch started in one tick reaches the entry
 * of a later one.
 */
#include "helper/agent-host/src/host/tasks/presence_task.h"

#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/setup/overview.h"

namespace palvenor::agent {

namespace {

json::Value brand_states(json::Value const& overview) {
    json::Value states = json::Value::object();
    for (auto const brand : kPresenceBrands) states[std::string(brand)] = brand_state(overview, brand);
    return states;
}

}  // namespace

Task<bool> presence_round(PresenceTaskParts const& parts, ModelTables& tables, PresenceTaskLimits const& limits) {
    auto const ex = co_await asio::this_coro::executor;
    json::Value overview;
    if (parts.tool_overview) overview = co_await parts.tool_overview();
    else overview = co_await tool_overview(parts.context, *parts.agent);
    // Comes before the fetches, which skip a brand that already has a list in `tables.models`.
    sessions_reply(overview, tables.models, tables.modes);
    auto const states = brand_states(overview);
    start_model_fetches(tables, states, parts.agent, parts.context.get(), ex, limits.monotonic(), limits.models);
    take_fetched_models(tables);
    if (parts.host_state && parts.host_state->models) copy_models_to_host(tables, *parts.host_state->models);

    auto const models = models_json(tables.models);
    auto const& publisher = *parts.publisher;
    // One reading of the clock serves both the entry and the publisher, so the two cannot disagree
    // about the time.
    auto const now = now_ms();
    auto entry = build_desktop_presence(publisher.machine(), publisher.device(), publisher.app(), publisher.helper(),
                                        now, overview, models, tables.modes, publisher.limits());
    bool const follow_up = co_await publish_desktop_presence(*parts.publisher, std::move(entry), now);
    if (follow_up && parts.poll_kickoffs_now) parts.poll_kickoffs_now();
    co_return follow_up;
}

Task<void> publish_presence(PresenceTaskParts parts, PresenceTaskLimits limits, std::atomic<std::uint64_t>* started) {
    // Kept outside the loop: made anew each tick, it would lose the fetch start times and any list
    // still on its way.
    ModelTables tables;
    Ticker ticker(limits.period);
    for (;;) {
        co_await ticker.tick();
        if (started) started->fetch_add(1);
        co_await presence_round(parts, tables, limits);
    }
}

}  // namespace palvenor::agent
