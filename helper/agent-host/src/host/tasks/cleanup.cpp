#include "helper/agent-host/src/host/tasks/cleanup.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/relay_core/chat.h"
#include "helper/agent-host/src/setup/state.h"

namespace palvenor::agent {

Task<std::vector<std::filesystem::path>> sweep_landed_folder(CleanupParts const& parts, std::filesystem::path folder,
                                                             CleanupLimits const& limits) {
    using Folders = std::vector<std::filesystem::path>;
    auto& agent = *parts.agent;
    // The blocking jobs capture plain pointers only (see run_blocking's callers): the values they
    // point at live in this frame until the job is done.
    auto const* at = &folder;
    bool const marked = co_await run_blocking(agent.pool, [at] {
        try {
            return has_landed_markers(*at);
        } catch (...) {
            return false;
        }
    });
    if (!marked) co_return Folders{};
    if (!parts.records) co_return Folders{};
    auto const keep = co_await read_workspace_settings(*parts.records);
    if (!keep) co_return Folders{};  // nothing is removed while the choice is unknown
    auto const all = co_await list_sessions(agent);
    auto const busy = co_await busy_session_folders(agent);
    Folders removed;
    if (parts.worktrees) {
        auto* worktrees = parts.worktrees.get();
        auto const* all_at = &all;
        auto const* busy_at = &busy;
        bool const keep_branches = *keep;
        removed = co_await run_blocking(agent.pool, [worktrees, at, all_at, busy_at, keep_branches] {
            try {
                return worktrees->sweep_landed_worktrees(*at, *all_at, *busy_at, keep_branches);
            } catch (...) {
                return Folders{};  // a failed removal counts as nothing removed
            }
        });
    }
    if (removed.empty()) co_return removed;
    co_await forget_sessions_under(agent, removed);
    asio::co_spawn(co_await asio::this_coro::executor, reap_compose_stacks(removed, limits.compose), asio::detached);
    co_return removed;
}

Task<void> sweep_landed_pass(CleanupParts const& parts, CleanupLimits const& limits) {
    co_await pass_through_executor();  // a void task that could end before its first wait
    auto folders = co_await list_sessions(*parts.agent);
    std::erase_if(folders, [](auto const& f) { return f.empty(); });
    // std::filesystem::path orders and compares component by component.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (auto const& folder : folders) co_await sweep_landed_folder(parts, folder, limits);
}

Task<void> sweep_landed_worktrees_task(CleanupParts parts, CleanupLimits limits) {
    Ticker ticker(limits.period);
    for (;;) {
        co_await ticker.tick();
        co_await sweep_landed_pass(parts, limits);
    }
}

}  // namespace palvenor::agent
