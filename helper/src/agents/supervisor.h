#pragma once
// The agents supervisor of one personal workspace ("Run my agents here"): on a thread of its own,
// with one io_context run by that thread and a small pool for blocking work, it decides every round
// whether the agent host runs in this process for the workspace. It follows the owner's switch in the
// workspace's self answer, keeps the workspace's agent settings and Gemini key here, respects the
// agents lock, starts the agent host with the helper's session source and services, stops it again,
// and reports off, waiting or running in the runner's status.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/pb/http.h"
#include "helper/src/agents/lock.h"
#include "helper/src/agents/session_source.h"
#include "helper/src/home/config.h"
#include "platform/json.h"

namespace palvenor::helper {

class LiveStatus;

// Periods and limits of the supervisor, with their defaults; tests shorten them.
struct SupervisorLimits {
    std::chrono::milliseconds round{10'000};   // between rounds
    std::chrono::milliseconds reread{30'000};  // the self answer is read again once this old
    std::chrono::milliseconds nap{250};        // a wait looks for a stop or a refresh this often
    std::chrono::milliseconds request{30'000}; // one whole exchange with the helper API
    std::chrono::milliseconds exit_wait{5'000};  // the process's end waits this long for the supervisors
    std::size_t blocking_threads = 4;
    LockOptions lock{};
    SessionSourceLimits session{};
    agent::HostLimits host{};
};

// Periods for tests of whole processes: rounds of 300 ms, a read every 1 s, a lock live for 3 s, a
// claim's retries from 1 s and a catch-up pass every 2 s.
SupervisorLimits short_supervisor_limits();

struct AgentsStart {
    std::filesystem::path home;
    std::string workspace_key;  // the workspace folder's name
    Config config;
    std::string secret;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> runner_ended;  // set when the runner ends by itself; may be null
    std::shared_ptr<LiveStatus> status;
    SupervisorLimits limits{};
};

// Starts the agents thread with the caller's log tag (the host's log sink is installed first, once
// per process).
std::thread start_agents_thread(AgentsStart start);
// The thread's body: the runtime, then the supervisor to its end.
void agents_thread_main(AgentsStart start);

// GET "{workspace}/v1/helpers/self" with the secret. Failures: "could not reach the workspace: {}",
// "the workspace answered {code} {phrase}", or the body's or JSON's failure text. Redirects are not
// followed, so the secret goes to the workspace's own address only.
agent::Task<std::expected<json::Value, Error>> read_self(agent::HttpClient& client, std::string workspace,
                                                         std::string secret);

// Keeps (a non-empty key) or removes (an empty one) the workspace's Gemini key; writes only on a
// change; a failure is logged ("Agents: could not keep the Gemini key: {}").
void keep_gemini_key(std::filesystem::path const& home, Config const& config, std::string const& key);

// At the process's end: raises every supervisor's stop, waits up to `wait` for them to stop their
// hosts, then kills the adapter process groups of hosts still running. The agents locks are the
// caller's to release afterwards.
void stop_agents_supervisors(std::chrono::milliseconds wait);
void stop_agents_supervisors();

}  // namespace palvenor::helper
