#pragma once
// Probes of a task's working folder, reused for a minute: tasks of one lane follow each other quickly
// in the same folder, and a probe takes up to about three seconds and starts several processes. Task
// setup probes through `probe_for_task`, which also builds the session preamble from the result and
// runs the two requests that need it; the warm lanes call `probe_cached` directly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/probe/workspace.h"
#include "platform/json.h"

namespace palvenor::agent {

// How long a probe serves again, and the limits of every probe this system runs.
struct ProbeCacheLimits {
    std::chrono::seconds life{60};                  // an entry serves while younger than this
    std::chrono::milliseconds per_command{2'000};
    std::chrono::milliseconds budget{3'000};
};

// Probe results by folder (compared component by component, "/" and "\" both separating). The lock
// is held only to look up or to store, never while a probe runs.
class ProbeCache {
public:
    explicit ProbeCache(std::function<Clock::time_point()> now = [] { return Clock::now(); },
                        ProbeCacheLimits limits = {});
    // The stored probe of the folder when it is younger than the life and of the same kind.
    std::optional<WorkspaceProbe> lookup(std::filesystem::path const& folder, std::string_view kind);
    // Drops the entries past the life, then stores the probe as the folder's, finished now.
    void store(std::filesystem::path const& folder, WorkspaceProbe probe);
    ProbeCacheLimits const& limits() const { return m_limits; }
    std::size_t size();

private:
    struct Entry {
        Clock::time_point at;
        WorkspaceProbe probe;
    };
    std::function<Clock::time_point()> m_now;
    ProbeCacheLimits m_limits;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

// The process-wide cache that task setup and the warm lanes share.
ProbeCache& probe_cache();

// The folder's probe: the cached one when it serves, else a new probe (git and docker looked up as
// every program is), stored whether complete or partial.
Task<WorkspaceProbe> probe_cached(std::filesystem::path folder, std::string kind);
Task<WorkspaceProbe> probe_cached(std::filesystem::path folder, std::string kind, ProbeCache& cache);

// What task setup does with a task's probe: build the session preamble from it (none when the task has
// no working folder), then fetch the preamble and replay the thread, the two side by side.
template <class Fetched, class Replayed>
struct PreambleSteps {
    std::function<json::Value(std::optional<WorkspaceProbe> const& probe)> build;
    std::function<Task<Fetched>(json::Value preamble)> fetch;
    std::function<Task<Replayed>()> replay;
};

// Probes the task's folder (none: no probe, nothing started), builds the preamble, then runs the fetch
// and the replay concurrently and gives their two results.
template <class Fetched, class Replayed>
Task<std::tuple<Fetched, Replayed>> probe_for_task(std::optional<std::filesystem::path> folder, std::string kind,
                                                   PreambleSteps<Fetched, Replayed> steps) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<WorkspaceProbe> probe;
    if (folder) probe = co_await probe_cached(std::move(*folder), std::move(kind));
    auto preamble = steps.build(probe);
    co_return co_await (steps.fetch(std::move(preamble)) && steps.replay());
}

}  // namespace palvenor::agent
