// palvenor-bench-acp-read: reads an adapter's output from standard input with the agent host's ACP
// reader (the connection's reader task and the host's event channel) and prints, on one line, the
// number of session updates taken from the channel, the seconds from the start of the connection
// to its close and the program's peak memory in KiB. With --split it only reads standard input in
// 64 KiB pieces and counts the lines (the ceiling for any reader of that stream), printing the same
// three figures. Used by bench/acp_read; a measurement, not a test.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "helper/agent-host/src/agent/rpc.h"

using namespace palvenor::agent;

namespace {

struct Counts {
    std::uint64_t updates = 0;
    std::uint64_t other = 0;
    bool closed = false;
    std::chrono::steady_clock::time_point end;
};

// The host's side of the channel: takes every item until the connection's Closed.
Task<void> drain(AgentEvents::Receiver events, Counts& counts) {
    while (auto item = co_await events.receive()) {
        if (std::holds_alternative<SessionUpdate>(*item)) ++counts.updates;
        else if (std::holds_alternative<Closed>(*item)) break;
        else ++counts.other;
    }
    counts.end = std::chrono::steady_clock::now();
    counts.closed = true;
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Reads standard input to its end and counts its lines.
int split_only() {
    std::vector<char> buffer(64 * 1024);
    std::uint64_t lines = 0;
    auto const start = std::chrono::steady_clock::now();
    for (;;) {
        auto const n = ::read(0, buffer.data(), buffer.size());
        if (n < 0) {
            std::perror("palvenor-bench-acp-read");
            return 1;
        }
        if (n == 0) break;
        for (char const* p = buffer.data(), *end = p + n;
             (p = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
            ++lines;
    }
    std::chrono::duration<double> const seconds = std::chrono::steady_clock::now() - start;
    std::printf("%llu %.6f %ld\n", static_cast<unsigned long long>(lines), seconds.count(), peak_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--split") == 0) return split_only();
    // The adapter's standard input is not used here: answers would go to /dev/null.
    int const in = ::dup(0);
    int const out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        std::perror("palvenor-bench-acp-read");
        return 1;
    }
    asio::io_context io(1);
    auto [tx, rx] = AgentEvents::make();
    Counts counts;
    auto const start = std::chrono::steady_clock::now();
    auto conn = start_rpc_conn(asio::posix::stream_descriptor(io, in), asio::posix::stream_descriptor(io, out),
                               std::move(tx), 1);
    asio::co_spawn(io, drain(std::move(rx), counts), asio::detached);
    io.run();
    if (!counts.closed) return 1;
    std::chrono::duration<double> const seconds = counts.end - start;
    std::printf("%llu %.6f %ld\n", static_cast<unsigned long long>(counts.updates), seconds.count(), peak_kib());
    return counts.other == 0 ? 0 : 1;
}
