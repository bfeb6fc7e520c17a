/*
 * Keeps three process-wide tables, each used under its own mutex, and one atomic job counter. No
 * function here holds two of the mutexes at once, so there is no lock order to respect; in return,
 * a combined answer such as anything_running reads its sources one after another and is no single
 * snapshot. Task counts are overwritten but not removed here, so a workspace adds to the sums
 * until its count is set to 0.
 */
#include "helper/src/home/registries.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace palvenor::helper {

namespace {

std::mutex g_handles_mutex;
std::map<std::string, AgentsHandle, std::less<>> g_handles;

std::mutex g_refresh_mutex;
std::set<std::string, std::less<>> g_refresh;

std::mutex g_counts_mutex;
std::map<std::string, std::uint32_t, std::less<>> g_counts;

// The separate flag lets an empty name be a key like another. With counts a=2 and b=3, skipping
// "a" gives 3 and skipping nothing gives 5.
std::uint32_t sum_counts(std::string_view skipped, bool skip) {
    std::lock_guard lock(g_counts_mutex);
    std::uint32_t sum = 0;
    for (auto const& [workspace, count] : g_counts)
        if (!skip || workspace != skipped) sum += count;
    return sum;
}

}  // namespace

void register_agents_handle(std::string_view workspace, std::string_view workspace_key,
                            std::shared_ptr<agent::HostState> host, std::shared_ptr<agent::AgentState> agents,
                            std::shared_ptr<agent::LiveSessionHost> live, asio::any_io_executor executor) {
    AgentsHandle handle{std::string(workspace_key), std::move(host), std::move(agents), std::move(live),
                        std::move(executor)};
    AgentsHandle replaced;  // dropped after the mutex is released
    std::lock_guard lock(g_handles_mutex);
    replaced = std::exchange(g_handles[std::string(workspace)], std::move(handle));
}

void remove_agents_handle(std::string_view workspace) {
    // Declared outside the locked block, so that if this was the last reference, the destructors
    // it sets off run without the mutex held.
    AgentsHandle dropped;
    {
        std::lock_guard lock(g_handles_mutex);
        auto it = g_handles.find(workspace);
        if (it == g_handles.end()) return;
        dropped = std::move(it->second);
        g_handles.erase(it);
    }
}

std::vector<std::pair<std::string, AgentsHandle>> list_agents_handles() {
    std::lock_guard lock(g_handles_mutex);
    // The copies share ownership: a caller can go on using a host after its entry is removed, and
    // without holding the mutex.
    return {g_handles.begin(), g_handles.end()};
}

void request_agents_refresh(std::string_view workspace) {
    std::lock_guard lock(g_refresh_mutex);
    // Repeated requests before the next take merge into one.
    g_refresh.emplace(workspace);
}

bool agents_refresh_pending(std::string_view workspace) {
    std::lock_guard lock(g_refresh_mutex);
    return g_refresh.contains(workspace);
}

bool take_agents_refresh(std::string_view workspace) {
    // Finding and erasing happen under one lock, so two callers cannot both take the same request.
    std::lock_guard lock(g_refresh_mutex);
    auto it = g_refresh.find(workspace);
    if (it == g_refresh.end()) return false;
    g_refresh.erase(it);
    return true;
}

void set_running_agent_tasks(std::string_view workspace, std::uint32_t count) {
    std::lock_guard lock(g_counts_mutex);
    g_counts.insert_or_assign(std::string(workspace), count);
}

std::uint32_t running_agent_tasks() { return sum_counts({}, false); }

std::uint32_t running_agent_tasks_elsewhere(std::string_view workspace) { return sum_counts(workspace, true); }

std::atomic<unsigned>& process_running_jobs() {
    static std::atomic<unsigned> count{0};
    return count;
}

bool anything_running() { return process_running_jobs().load() != 0 || running_agent_tasks() != 0; }

// Blocks the calling thread for the whole of `settle`, and looks at the counters before and after
// the sleep, not during it.
bool wait_until_idle(std::chrono::milliseconds settle) {
    if (process_running_jobs().load() != 0) return false;
    if (running_agent_tasks() != 0) return false;
    std::this_thread::sleep_for(settle);
    if (process_running_jobs().load() != 0) return false;
    return running_agent_tasks() == 0;
}

}  // namespace palvenor::helper
