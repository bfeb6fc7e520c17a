#pragma once
// Helpers for tests of the adapter connection: the agent-host log lines of the test program, a short
// text form of the host's agent events, and running an io_context until something has happened.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/process.h"
#include "test_support/host_log_tap.h"

namespace palvenor::test {

// Every agent-host log line of this test program from the first call on.
class HostLogs {
public:
    static HostLogs& get() {
        static HostLogs* logs = [] {
            auto* l = new HostLogs;
            HostLogTap::add([l](std::string_view line) {
                std::lock_guard lock(l->m_mutex);
                l->m_lines.emplace_back(line);
            });
            return l;
        }();
        return *logs;
    }
    // The lines logged since the last take.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// "update {params}", "permission {object}", "question {object}", "closed {generation} {reason}", "flush".
inline std::string describe(agent::AgentEvent const& event) {
    using namespace agent;
    if (auto* u = std::get_if<SessionUpdate>(&event)) return "update " + compact_json(u->params);
    if (auto* p = std::get_if<Permission>(&event)) return "permission " + compact_json(p->request);
    if (auto* q = std::get_if<Question>(&event)) return "question " + compact_json(q->request);
    if (auto* c = std::get_if<Closed>(&event)) return "closed " + std::to_string(c->generation) + " " + c->reason;
    return "flush";
}

// Runs `io` until `done` holds; false when `limit` passes first.
inline bool run_until(asio::io_context& io, std::function<bool()> const& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    io.restart();
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        io.run_one_for(std::chrono::milliseconds(5));
        if (io.stopped()) io.restart();
    }
    return true;
}

// Starts `task` on `io` and gives the slot its result lands in.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
        if (!e) slot->emplace(std::move(value));
    });
    return slot;
}

// The events taken from `events` until `done` holds for the list or `limit` passes.
inline std::vector<std::string> events_until(asio::io_context& io, agent::AgentEvents::Receiver& events,
                                             std::function<bool(std::vector<std::string> const&)> const& done,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::vector<std::string> seen;
    run_until(io, [&] {
        while (auto item = events.try_receive()) seen.push_back(describe(*item));
        return done(seen);
    }, limit);
    return seen;
}


// An adapter process with its connection and the host's event channel.
struct AdapterProcess {
    platform::Child child;
    std::shared_ptr<agent::RpcConn> conn;
    agent::AgentEvents::Receiver events;
    int stderr_fd = -1;  // the read end of its standard error when piped (owned by `child`)
};

// Starts `argv` with piped standard streams and builds its connection on `io`.
inline std::optional<AdapterProcess> start_adapter_process(asio::io_context& io, platform::ProcessOptions options,
                                                           std::uint64_t generation, agent::RpcLimits limits = {}) {
    options.in = platform::Stdio::Pipe;
    options.out = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    if (!child) return std::nullopt;
    auto [tx, rx] = agent::AgentEvents::make();
    asio::posix::stream_descriptor out(io, child->release_stdout());
    asio::posix::stream_descriptor in(io, child->release_stdin());
    auto conn = agent::start_rpc_conn(std::move(out), std::move(in), std::move(tx), generation, limits);
    agent::watch_adapter_exit(io.get_executor(), child->open_exit_descriptor(), conn);
    int const err = child->stderr_fd();
    return AdapterProcess{std::move(*child), std::move(conn), std::move(rx), err};
}

inline std::string error_of(auto const& expected) { return expected ? std::string() : expected.error().text; }

}  // namespace palvenor::test
