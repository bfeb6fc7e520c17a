#include "helper/agent-host/src/setup/state.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/host_log.h"
#include "helper/agent-host/src/lane/landed.h"

namespace palvenor::agent {

HostStateHandle host_state_new(AgentStateHandle agent, std::shared_ptr<PbClient> records,
                               std::shared_ptr<HelperServices> context) {
    auto state = std::make_shared<HostState>();
    state->agent = std::move(agent);
    state->records = std::move(records);
    state->context = std::move(context);
    return state;
}

std::string host_language(HostState const& state) {
    std::lock_guard lock(state.mutex);
    return state.language;
}

void set_host_language(HostState& state, std::string language) {
    std::lock_guard lock(state.mutex);
    state.language = std::move(language);
}

Task<std::optional<bool>> read_workspace_settings(PbClient& records) {
    ListQuery query;
    query.fields = "git_keep_task_branches";
    auto first = co_await pb_first(records, std::string("settings"), std::move(query));
    if (!first) co_return std::nullopt;
    auto const* keep = json::member(*first, "git_keep_task_branches");
    if (!keep || !keep->is_boolean()) co_return std::nullopt;
    co_return keep->get<bool>();
}

Task<void> retire_warm_lane(HostState& state, Lane lane) {
    host_log(fmt::format("agent host: a warm lane retires after {} task(s)", lane.tasks_done));
    auto& agent = *state.agent;
    co_await set_session_held(agent, lane.session_id, false);
    co_await drop_agent_session(agent, lane.session_id);
    if (lane.no_worktree) co_return;
    std::optional<bool> keep;
    if (state.records) keep = co_await read_workspace_settings(*state.records);
    bool const keep_branches = keep.value_or(true);
    // The work captures plain values only: g++ 12 destroys the by-value arguments of an awaited
    // coroutine call twice, so they must be trivially destructible.
    auto const* folder = &lane.folder;
    co_await run_blocking(agent.pool, [folder, keep_branches] {
        try {
            (void)clean_landed(*folder, keep_branches ? KeepBranches::Yes : KeepBranches::No);
        } catch (...) {
            // a failed clean-up is ignored
        }
        return 0;
    });
}

}  // namespace palvenor::agent
