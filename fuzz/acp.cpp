// ACP lines over a pipe: an adapter's output read through the connection's reader gives the same
// events and the same answers whether the reader takes it a few bytes at a time or in large reads.
// The first byte chooses the small read size; the rest is what the adapter prints.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/base/host_log.h"

namespace agent = palvenor::agent;
namespace json = palvenor::json;

namespace {

// Keeps every line the connection writes back to the adapter.
class KeptLines final : public agent::ByteSink {
public:
    explicit KeptLines(std::shared_ptr<std::vector<std::string>> lines) : m_lines(std::move(lines)) {}
    agent::Task<std::expected<void, palvenor::Error>> write_all(std::string_view text, std::string_view end) override {
        m_lines->push_back(std::string(text) + std::string(end));
        co_return std::expected<void, palvenor::Error>{};
    }

private:
    std::shared_ptr<std::vector<std::string>> m_lines;
};

std::string describe(agent::AgentEvent const& event) {
    struct {
        std::string operator()(agent::SessionUpdate const& e) { return "update " + json::write_compact(e.params); }
        std::string operator()(agent::Permission const& e) { return "permission " + json::write_compact(e.request); }
        std::string operator()(agent::Question const& e) { return "question " + json::write_compact(e.request); }
        std::string operator()(agent::Closed const& e) { return "closed " + e.reason; }
        std::string operator()(agent::Flush const&) { return "flush"; }
    } visit;
    return std::visit(visit, event);
}

// Everything the connection did with `output`: the events it gave, then the lines it wrote.
std::vector<std::string> run_reader(std::string_view output, std::size_t read_size) {
    asio::io_context io;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    for (std::string_view rest = output; !rest.empty();) {
        auto const n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) std::abort();
        rest.remove_prefix(std::size_t(n));
    }
    ::close(fds[1]);
    auto written = std::make_shared<std::vector<std::string>>();
    auto [tx, rx] = agent::AgentEvents::make();
    auto conn = std::make_shared<agent::RpcConn>(std::make_unique<KeptLines>(written), std::move(tx), 1);
    agent::RpcLimits limits;
    limits.read_buffer = read_size;
    limits.max_line_bytes = 1024;
    asio::co_spawn(io, agent::read_adapter_stream(asio::posix::stream_descriptor(io, fds[0]), conn, limits),
                   asio::detached);
    io.run();
    std::vector<std::string> seen;
    while (auto event = rx.try_receive()) seen.push_back(describe(*event));
    for (auto& line : *written) seen.push_back("wrote " + line);
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const quiet = [] {
        agent::set_log_sink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size == 0 || size > 60000) return 0;  // the whole output fits in the pipe
    std::size_t const small = std::size_t(data[0] % 8) + 1;
    std::string_view const output(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto const in_pieces = run_reader(output, small);
    auto const whole = run_reader(output, 65536);
    if (in_pieces != whole) {
        std::fprintf(stderr, "reads of %zu bytes:\n", small);
        for (auto const& s : in_pieces) std::fprintf(stderr, "  %s\n", s.c_str());
        std::fprintf(stderr, "one read:\n");
        for (auto const& s : whole) std::fprintf(stderr, "  %s\n", s.c_str());
        std::abort();
    }
    return 0;
}
