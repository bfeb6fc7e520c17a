#pragma once
// The agent supervisor's side of the helper ("Run my agents here"): the agent-host home, this
// computer's agent device id, the agents lock files of this process, the agent credentials of a
// workspace, the refresh requests of the runners, the count of running agent tasks, the agents
// record of the status file, and the agents job actions.
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "helper/src/link/api.h"
#include "helper/src/link/job.h"
#include "helper/src/home/status.h"

namespace palvenor::helper {

struct Config;
class LiveStatus;

// PALVENOR_AGENT_HOST_HOME as it stands (empty included), else "~/.palvenor/agent-host", else the
// relative ".palvenor/agent-host". Not created here.
std::filesystem::path agent_host_home();

// The device id of an agent-host home ("c" and 16 lower-case hex digits, made once and kept in the
// file "device"); any other non-blank text already there is used trimmed. Never fails.
std::string device_id(std::filesystem::path const& agent_home);
// device_id of agent_host_home().
std::string device_id();

// Deletes every "lock-*" file of the agent-host home whose holder record names this process.
void release_agent_locks();
void release_agent_locks(std::filesystem::path const& agent_home);

// Removes the entries of "agent-tokens.json" in `folder` whose key begins with `workspace` and a
// blank; the file goes when nothing is left. Failures are not reported.
void drop_agent_token(std::filesystem::path const& folder, std::string_view workspace);

// Asks the supervisor to read a workspace's "Run my agents here" state again.
void request_agents_refresh(std::string_view workspace);
// Takes the pending refresh requests (the supervisor's side).
std::set<std::string> take_agents_refresh_requests();

// Agent tasks running in this process, over all workspaces.
unsigned running_agent_tasks();
std::atomic<unsigned>& agent_task_count();

// The agents record for a reason: "off", "held", "no_tools", or any other reason (waiting).
AgentsStatus agents_state_text(std::string_view reason, std::string_view device);

// Starts the agents thread of one personal workspace, with the caller's log tag.
std::thread start_agents_thread(std::filesystem::path const& home, std::filesystem::path const& workspace_dir,
                                Config const& config, std::string const& secret,
                                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LiveStatus> status);

// The job actions "agents.link" and "agents.unlink".
JobResult agents_job(std::filesystem::path const& home, Config const& config, JobRecord const& job,
                     ProgressReporter const& progress);

// The job action "code.open": a task's repository opened with a coding tool.
JobResult open_in_coding_tool(std::filesystem::path const& home, Config const& config, JobRecord const& job);

}  // namespace palvenor::helper
