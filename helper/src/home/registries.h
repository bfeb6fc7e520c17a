#pragma once
// Facts about this process's agents supervisors that code holding no supervisor needs: the handles of
// the running agent hosts (for the tray's session list), the workspaces whose supervisor should look
// again now, and the agent tasks each workspace's host runs; the job workers running in this process;
// and the idle tests before a restart.
// Keyed by the workspace's normalised address, compared byte by byte; each registry has its own mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace palvenor::agent {
struct HostState;
struct AgentState;
class LiveSessionHost;
}  // namespace palvenor::agent

namespace palvenor::helper {

struct AgentsHandle {
    std::string workspace_key;  // the workspace's folder name, by which the tray names it
    std::shared_ptr<agent::HostState> host;
    std::shared_ptr<agent::AgentState> agents;
    std::shared_ptr<agent::LiveSessionHost> live;  // the host's live sessions, read on `executor`
    asio::any_io_executor executor;                // the host's runtime
};

// Stores (replacing any earlier entry of the workspace) the running host's references.
void register_agents_handle(std::string_view workspace, std::string_view workspace_key,
                            std::shared_ptr<agent::HostState> host, std::shared_ptr<agent::AgentState> agents,
                            std::shared_ptr<agent::LiveSessionHost> live = nullptr, asio::any_io_executor executor = {});
void remove_agents_handle(std::string_view workspace);
// Copies of every entry, in key order.
std::vector<std::pair<std::string, AgentsHandle>> list_agents_handles();

void request_agents_refresh(std::string_view workspace);
// Whether a request waits (the set unchanged).
bool agents_refresh_pending(std::string_view workspace);
// Removes the workspace's request; whether there was one.
bool take_agents_refresh(std::string_view workspace);

void set_running_agent_tasks(std::string_view workspace, std::uint32_t count);
// The sum over every workspace (wrapping).
std::uint32_t running_agent_tasks();
// The sum over every other workspace.
std::uint32_t running_agent_tasks_elsewhere(std::string_view workspace);

// Running jobs of every runner of this process.
std::atomic<unsigned>& process_running_jobs();

// Whether a job worker or an agent task runs in this process.
bool anything_running();
// False at once when anything runs; else sleeps `settle` and answers whether still nothing runs.
bool wait_until_idle(std::chrono::milliseconds settle = std::chrono::seconds(15));

}  // namespace palvenor::helper
