#include "helper/agent-host/src/setup/lanes/teardown.h"

#include <algorithm>


#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/setup/task/records.h"

namespace palvenor::agent {

Task<std::vector<std::filesystem::path>> teardown_task(TeardownParts const& parts, std::filesystem::path folder,
                                                       TeardownLimits const& limits) {
    using Folders = std::vector<std::filesystem::path>;
    auto& agent = *parts.agent;
    auto look = [folder] { return has_landed_markers(folder); };
    bool marked = false;
    try {
        marked = co_await run_blocking(agent.pool, std::move(look));
    } catch (...) {
        marked = false;
    }
    if (!marked || !parts.records) co_return Folders{};
    auto const keep = co_await read_agent_settings(*parts.records);
    if (!keep) co_return Folders{};  // nothing is removed while the choice is unknown
    auto const all = co_await list_sessions(agent);
    auto const busy = co_await busy_session_folders(agent);
    Folders removed;
    if (parts.worktrees) {
        auto sweep = [worktrees = parts.worktrees, folder, all, busy, keep_branches = *keep] {
            return worktrees->sweep_landed_worktrees(folder, all, busy, keep_branches);
        };
        try {
            removed = co_await run_blocking(agent.pool, std::move(sweep));
        } catch (...) {
            removed.clear();  // a failed removal counts as nothing removed
        }
    }
    if (removed.empty()) co_return removed;
    // The sessions leave the table under its lock; each is closed in its adapter after the lock is gone,
    // so an unanswered close holds up no other session's work.
    co_await forget_sessions_under(agent, removed);
    start_detached(co_await asio::this_coro::executor, "compose stack reaping", reap_compose_stacks(removed, limits.compose));
    co_return removed;
}

Task<void> teardown_session_folders(TeardownParts const& parts, TeardownLimits const& limits) {
    co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends
    auto folders = co_await list_sessions(*parts.agent);
    std::erase_if(folders, [](auto const& f) { return f.empty(); });
    // std::filesystem::path orders and compares component by component.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (auto const& folder : folders) co_await teardown_task(parts, folder, limits);
}

}  // namespace palvenor::agent
