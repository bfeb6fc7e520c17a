#pragma once
// The agent supervisor's side of the helper ("Run my agents here"): the agents thread of a workspace
// and the agents job actions. The agent files, the agents lock, the device id and the session source
// have modules of their own beside this one; the process-wide registries and the agents record of the
// status file are home/'s (registries.h, status.h).
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "helper/src/actions/action_records.h"
#include "helper/src/api/api.h"
#include "helper/src/home/status.h"

namespace palvenor::helper {

struct Config;
class LiveStatus;
struct SupervisorLimits;

// Starts the agents thread of one personal workspace, with the caller's log tag and the supervisor's
// `limits` (null: its defaults). It ends when `stop` or `runner_ended` is set.
std::thread start_agents_thread(std::filesystem::path const& home, std::filesystem::path const& workspace_dir,
                                Config const& config, std::string const& secret,
                                std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<std::atomic<bool>> runner_ended, std::shared_ptr<LiveStatus> status,
                                std::shared_ptr<SupervisorLimits const> const& limits);

// The job actions "agents.link" and "agents.unlink".
JobResult agents_job(std::filesystem::path const& home, Config const& config, JobRecord const& job,
                     ProgressReporter const& progress);

}  // namespace palvenor::helper
