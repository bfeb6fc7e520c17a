// ctest-label: wire agent
// Byte-level cases of the adapter connection against palvenor-raw-adapter, a real child process that
// writes exact bytes: invalid UTF-8, a last line without its line feed, silence, noise on standard
// error, a grandchild that keeps the pipes open, and lines above the cap.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/read.hpp>

#include "helper/agent-host/src/agent/rpc.h"
#include "test_support/run_async.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using test::error_of;

struct Limits {
    std::chrono::milliseconds step = 10s;  // any one answer or event
    std::chrono::milliseconds deadline = 200ms;
};
constexpr Limits kLimits;
constexpr std::uint64_t kGeneration = 3;

std::string update_line(std::string const& sid) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + sid + R"("}})";
}
std::string update_event(std::string const& sid) { return R"(update {"sessionId":")" + sid + R"("})"; }
std::string const kClosed = "closed 3 agent stream closed";

struct RawAdapter : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::optional<test::AdapterProcess> adapter;

    void SetUp() override { test::HostLogs::get().take(); }
    void TearDown() override {
        if (adapter && !adapter->child.reaped()) adapter->child.kill_and_reap();
    }
    void start(std::vector<std::string> steps, platform::Stdio err = platform::Stdio::Inherit,
               RpcLimits limits = {}) {
        platform::ProcessOptions options;
        options.argv = {std::string(PALVENOR_BINARY_DIR) + "/tests/palvenor-raw-adapter"};
        options.argv.insert(options.argv.end(), steps.begin(), steps.end());
        options.err = err;
        adapter = test::start_adapter_process(io, options, kGeneration, limits);
        ASSERT_TRUE(adapter.has_value());
    }
    // The events up to and with `Closed`.
    std::vector<std::string> events_to_close() {
        return test::events_until(io, adapter->events, [](auto const& s) { return !s.empty() && s.back() == kClosed; },
                                  kLimits.step);
    }
};

TEST_F(RawAdapter, InvalidUtf8EndsTheReadingWithOneLogLine) {
    start({"out", update_line("a") + "\\n",
           "out", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"\xff"}})" "\\n",
           "out", update_line("c") + "\\n", "hold"});
    EXPECT_EQ(events_to_close(), (std::vector<std::string>{update_event("a"), kClosed}));
    EXPECT_EQ(test::HostLogs::get().take(),
              std::vector<std::string>{"[palvenor agent] read error: the output is not valid UTF-8"});
    EXPECT_FALSE(rpc_alive(*adapter->conn));
    EXPECT_FALSE(adapter->child.peek_exit().has_value());  // the adapter itself still runs
}

TEST_F(RawAdapter, ALastLineWithoutLineFeedIsHandledAndThenTheConnectionCloses) {
    start({"read", "out", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a"}}\r\n)",
           "out", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"});
    auto init = test::run_async(io, rpc_request(adapter->conn, "initialize", initialize_params(kClientVersion), kLimits.step),
                                kLimits.step);
    ASSERT_TRUE(init.has_value()) << init.error().text;
    EXPECT_EQ((*init)["protocolVersion"], 1);
    EXPECT_EQ(events_to_close(), (std::vector<std::string>{update_event("a"), kClosed}));
    EXPECT_TRUE(test::HostLogs::get().take().empty());
}

TEST_F(RawAdapter, ASilentAdapterRunsIntoTheDeadline) {
    start({"hold"});
    auto const t0 = Clock::now();
    auto r = test::run_async(io, rpc_request(adapter->conn, "initialize", nullptr, kLimits.deadline), kLimits.step);
    EXPECT_EQ(error_of(r), "initialize timed out");
    EXPECT_GE(Clock::now() - t0, kLimits.deadline);
    EXPECT_TRUE(rpc_alive(*adapter->conn));
    adapter->child.kill_group();
    EXPECT_EQ(events_to_close(), std::vector<std::string>{kClosed});
}

TEST_F(RawAdapter, NoiseOnStandardErrorLeavesTheProtocolAlone) {
    start({"out", update_line("1") + "\\n", "err", "100000", "out", update_line("2") + "\\n", "err", "100000",
           "out", "not json\\n" + update_line("3") + "\\n"},
          platform::Stdio::Pipe);
    // Standard error is drained the way the adapter launch drains it; the reader never looks at it.
    auto err = std::make_shared<asio::posix::stream_descriptor>(io, adapter->child.release_stderr());
    auto drained = test::start(io, [](std::shared_ptr<asio::posix::stream_descriptor> pipe) -> Task<std::size_t> {
        std::string bytes;
        std::error_code ec;
        co_await asio::async_read(*pipe, asio::dynamic_buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        co_return bytes.size();
    }(err));
    EXPECT_EQ(events_to_close(), (std::vector<std::string>{update_event("1"), update_event("2"), update_event("3"), kClosed}));
    ASSERT_TRUE(test::run_until(io, [&] { return drained->has_value(); }, kLimits.step));
    EXPECT_EQ(**drained, 200000u);
    EXPECT_EQ(test::HostLogs::get().take(), std::vector<std::string>{"[palvenor agent] non-protocol output: not json"});
}

TEST_F(RawAdapter, AGrandchildThatHoldsThePipesNoLongerKeepsTheConnectionOpenOnceTheAdapterHasExited) {
    // The grandchild keeps every standard stream open for a minute; the adapter exits at once.
    start({"grandchild", "60000", "out", update_line("1") + "\\n"}, platform::Stdio::Null);
    auto const started = Clock::now();
    auto waiting = test::start(io, rpc_request(adapter->conn, "session/prompt", nullptr, std::nullopt));
    // What the adapter wrote is read, then the connection closes within the limit after its exit.
    EXPECT_EQ(events_to_close(), (std::vector<std::string>{update_event("1"), kClosed}));
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_TRUE(adapter->child.peek_exit().has_value());
    EXPECT_FALSE(rpc_alive(*adapter->conn));
    ASSERT_TRUE(test::run_until(io, [&] { return waiting->has_value(); }, kLimits.step));
    EXPECT_EQ(error_of(waiting->value()), "agent exited before responding");
    EXPECT_EQ(test::HostLogs::get().take(),
              std::vector<std::string>{
                  "[palvenor agent] the agent exited while a process it started still holds its output; "
                  "closing the connection"});
}

TEST_F(RawAdapter, LinesAreGatheredAcrossReadsUpToTheCapAndALongerOneCloses) {
    start({"update", "3000", "big", "10000", "out", update_line("after") + "\\n", "hold"}, platform::Stdio::Inherit,
          RpcLimits{.max_line_bytes = 4096, .read_buffer = 1024});
    // The 3000-byte line: its envelope, the text and the line end.
    std::string const head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"big","text":")";
    std::string const text(3000 - head.size() - 4, 'u');
    EXPECT_EQ(events_to_close(),
              (std::vector<std::string>{R"(update {"sessionId":"big","text":")" + text + R"("})", kClosed}));
    EXPECT_EQ(test::HostLogs::get().take(),
              std::vector<std::string>{"[palvenor agent] read error: a line is longer than 4096 bytes"});
}

TEST_F(RawAdapter, AnAdapterThatStopsReadingIsClosedAtTheWriteLimit) {
    start({"sleep", "60000"}, platform::Stdio::Inherit, RpcLimits{.write_limit = 300ms});
    // A prompt far larger than the pipe holds: its write cannot end while the adapter does not read.
    json::Value big = json::Value::object();
    big["text"] = std::string(std::size_t{1} << 20, 'x');
    auto prompt = test::start(io, rpc_request(adapter->conn, "session/prompt", std::move(big), std::nullopt));
    auto cancel = test::start(io, rpc_notify(adapter->conn, "session/cancel", json::Value{{"sessionId", "s"}}));
    auto later = test::start(io, rpc_request(adapter->conn, "session/load", nullptr, 60s));
    ASSERT_TRUE(test::run_until(io, [&] { return prompt->has_value() && cancel->has_value() && later->has_value(); },
                                kLimits.step));
    EXPECT_EQ(error_of(prompt->value()), "agent write failed: the agent stopped reading its input");
    EXPECT_EQ(error_of(cancel->value()), "agent is not running");
    EXPECT_EQ(error_of(later->value()), "agent is not running");
    EXPECT_FALSE(rpc_alive(*adapter->conn));
    EXPECT_EQ(events_to_close(), std::vector<std::string>{kClosed});
    EXPECT_EQ(test::HostLogs::get().take(),
              std::vector<std::string>{"[palvenor agent] the agent stopped reading its input; closing the connection"});
}

}  // namespace
}  // namespace palvenor::agent
