// ctest-label: wire agent
// The adapter connection with the test in the adapter's place: the test writes the adapter's output
// into a pipe that the reader task reads, and the client's lines land in a recording sink.
#include "helper/agent-host/src/agent/rpc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "test_support/run_async.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using test::describe;
using test::error_of;

// Where the client's lines go: recorded whole; failing, slow, or running a step of the test on demand.
struct SinkState {
    std::vector<std::string> lines;   // text and line end of each write
    std::vector<std::string> trace;   // "begin" and the line, for the order of concurrent writes
    std::string fail;                 // when set, every write fails with this description
    Clock::duration delay{};          // each write takes this long
    std::function<Task<void>()> during;  // runs inside the write, after the line is recorded
};

class RecordingSink final : public ByteSink {
public:
    explicit RecordingSink(std::shared_ptr<SinkState> state) : m_state(std::move(state)) {}
    Task<std::expected<void, Error>> write_all(std::string_view text, std::string_view end) override {
        auto state = m_state;
        if (!state->fail.empty()) co_return std::unexpected(state->fail);
        state->trace.push_back("begin");
        if (state->delay > Clock::duration::zero()) co_await sleep_for(state->delay);
        state->lines.push_back(std::string(text) + std::string(end));
        state->trace.push_back(std::string(text));
        if (state->during) co_await state->during();
        co_return std::expected<void, Error>{};
    }

private:
    std::shared_ptr<SinkState> m_state;
};

constexpr std::uint64_t kGeneration = 7;
constexpr char const* kMarker = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"marker"}})";

// One connection whose adapter is the test.
struct Wire {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::shared_ptr<SinkState> sink = std::make_shared<SinkState>();
    int adapter_out = -1;  // the write end of the adapter's standard output
    std::shared_ptr<RpcConn> conn;
    AgentEvents::Receiver events;

    explicit Wire(RpcLimits limits = {}) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        adapter_out = fds[1];
        auto [tx, rx] = AgentEvents::make();
        events = std::move(rx);
        conn = std::make_shared<RpcConn>(std::make_unique<RecordingSink>(sink), std::move(tx), kGeneration);
        asio::co_spawn(io, read_adapter_stream(asio::posix::stream_descriptor(io, fds[0]), conn, limits),
                       asio::detached);
        test::HostLogs::get().take();
    }
    ~Wire() { end(); }

    // Writes bytes as the adapter's output.
    void say(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::write(adapter_out, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void say_line(std::string_view line) { say(std::string(line) + "\n"); }
    // Ends the adapter's output.
    void end() {
        if (adapter_out >= 0) ::close(std::exchange(adapter_out, -1));
    }
    bool run_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
        return test::run_until(io, done, limit);
    }
    template <class T>
    T await(Task<T> task) { return test::run_async(io, std::move(task)); }

    // Sends the marker line and gives every event up to it; the lines before it are all handled then.
    std::vector<std::string> events_to_marker() {
        say_line(kMarker);
        auto seen = test::events_until(io, events, [](auto const& s) {
            return !s.empty() && s.back() == R"(update {"sessionId":"marker"})";
        });
        EXPECT_FALSE(seen.empty() || seen.back() != R"(update {"sessionId":"marker"})") << "the marker did not come";
        if (!seen.empty()) seen.pop_back();
        return seen;
    }
    std::size_t pending_count() {
        std::lock_guard lock(conn->pending->mutex);
        return conn->pending->map.size();
    }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

json::Value params(char const* text) { return json::Value::parse(text); }

TEST(RpcRequest, IdsCountFromOneAndAFailedWriteUsesItsId) {
    Wire w;
    auto first = test::start(w.io, rpc_request(w.conn, "session/new", params(R"({"cwd":"/w"})"), 120s));
    ASSERT_TRUE(w.run_until([&] { return w.sink->lines.size() == 1; }));
    EXPECT_EQ(w.sink->lines[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session/new\",\"params\":{\"cwd\":\"/w\"}}\n");
    w.say_line(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s1"}})");
    ASSERT_TRUE(w.run_until([&] { return first->has_value(); }));
    EXPECT_EQ(first->value().value_or(nullptr), params(R"({"sessionId":"s1"})"));

    // A notification takes no id.
    EXPECT_TRUE(w.await(rpc_notify(w.conn, "session/cancel", params(R"({"sessionId":"s1"})"))).has_value());
    EXPECT_EQ(w.sink->lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s1\"}}\n");

    w.sink->fail = "Broken pipe";
    auto failed = w.await(rpc_request(w.conn, "session/new", nullptr, 120s));
    EXPECT_EQ(error_of(failed), "agent write failed: Broken pipe");
    EXPECT_EQ(w.pending_count(), 0u);
    EXPECT_TRUE(rpc_alive(*w.conn));
    EXPECT_EQ(error_of(w.await(rpc_notify(w.conn, "session/cancel", nullptr))), "agent write failed: Broken pipe");

    w.sink->fail.clear();
    auto third = test::start(w.io, rpc_request(w.conn, "session/close", nullptr, 10s));
    ASSERT_TRUE(w.run_until([&] { return w.sink->lines.size() == 3; }));
    EXPECT_EQ(w.sink->lines[2], "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/close\",\"params\":null}\n");
    w.say_line(R"({"jsonrpc":"2.0","id":3})");
    ASSERT_TRUE(w.run_until([&] { return third->has_value(); }));
    EXPECT_EQ(third->value().value_or("not null"), nullptr);  // an answer without "result" is null
}

TEST(RpcRequest, AnswersBecomeResultsOrErrorTexts) {
    Wire w;
    struct Case {
        char const* answer;  // with {id} for the request's id
        char const* result;  // compact JSON, or nullptr
        char const* error;
    };
    Case const cases[] = {
        {R"({"jsonrpc":"2.0","id":{id},"result":{"b":1,"a":2}})", R"({"b":1,"a":2})", nullptr},
        {R"({"id":{id},"error":{"code":-32603,"message":"boom","data":"disk full"}})", nullptr,
         "agent error -32603: boom: disk full"},
        {R"({"id":{id},"error":{"code":-32601,"message":"nope","data":{"message":"nope"}}})", nullptr,
         "agent error -32601: nope"},
        {R"({"id":{id},"error":null,"result":{}})", nullptr, "agent error 0: unknown agent error"},
    };
    for (auto const& c : cases) {
        auto r = test::start(w.io, rpc_request(w.conn, "_x/m", nullptr, 30s));
        auto const before = w.sink->lines.size();
        ASSERT_TRUE(w.run_until([&] { return w.sink->lines.size() == before + 1; }));
        auto const id = json::Value::parse(w.sink->lines.back())["id"].get<std::uint64_t>();
        // An answer to an id nobody waits for changes nothing.
        w.say_line(R"({"jsonrpc":"2.0","id":999,"result":{}})");
        std::string answer = c.answer;
        answer.replace(answer.find("{id}"), 4, std::to_string(id));
        w.say_line(answer);
        ASSERT_TRUE(w.run_until([&] { return r->has_value(); })) << c.answer;
        if (c.result) EXPECT_EQ(compact_json(r->value().value_or("error")), c.result) << c.answer;
        else EXPECT_EQ(error_of(r->value()), c.error) << c.answer;
    }
    EXPECT_EQ(w.pending_count(), 0u);
    EXPECT_TRUE(w.events_to_marker().empty());
    EXPECT_TRUE(test::HostLogs::get().take().empty());
}

TEST(RpcRequest, TheDeadlineCountsFromTheWrittenLineAndALateAnswerReachesNobody) {
    Wire w;
    w.sink->delay = 150ms;
    auto const t0 = Clock::now();
    auto r = w.await(rpc_request(w.conn, "session/close", nullptr, 100ms));
    EXPECT_EQ(error_of(r), "session/close timed out");
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_EQ(w.pending_count(), 0u);
    w.sink->delay = {};
    w.say_line(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_TRUE(w.events_to_marker().empty());
    EXPECT_TRUE(test::HostLogs::get().take().empty());
    EXPECT_TRUE(rpc_alive(*w.conn));
}

TEST(RpcRequest, AnAnswerThatIsThereAtTheDeadlineIsReturned) {
    Wire w;
    // The answer arrives and is filed while the line is still being written; the deadline of zero
    // has passed by the time the request looks.
    w.sink->during = [&]() -> Task<void> {
        w.say_line(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
        while (w.pending_count() != 0) co_await sleep_for(1ms);
    };
    auto r = w.await(rpc_request(w.conn, "session/set_mode", nullptr, 0ms));
    EXPECT_EQ(r.value_or("timed out"), params(R"({"ok":true})"));
}

TEST(RpcRequest, ARequestWhoseCallerIsCancelledLeavesTheTable) {
    Wire w;
    asio::cancellation_signal cancel;
    bool over = false;
    asio::co_spawn(w.io, rpc_request(w.conn, "session/prompt", nullptr, std::nullopt),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { over = true; }));
    ASSERT_TRUE(w.run_until([&] { return w.pending_count() == 1 && !w.sink->lines.empty(); }));
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(w.run_until([&] { return over; }));
    EXPECT_EQ(w.pending_count(), 0u);
}

TEST(RpcWriteLine, ConcurrentLinesAreWrittenOneAfterAnotherInTheOrderAsked) {
    Wire w;
    w.sink->delay = 5ms;
    std::vector<std::shared_ptr<std::optional<std::expected<void, Error>>>> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(test::start(w.io, rpc_write_line(*w.conn, "line " + std::to_string(i))));
    ASSERT_TRUE(w.run_until([&] { return std::ranges::all_of(sent, [](auto const& s) { return s->has_value(); }); }));
    EXPECT_EQ(w.sink->trace, (std::vector<std::string>{"begin", "line 0", "begin", "line 1", "begin", "line 2",
                                                        "begin", "line 3"}));
}

TEST(RpcRequest, RefusedOnceTheOutputHasEnded) {
    Wire w;
    w.end();
    EXPECT_EQ(test::events_until(w.io, w.events, [](auto const& s) { return !s.empty(); }),
              std::vector<std::string>{"closed 7 agent stream closed"});
    EXPECT_EQ(error_of(w.await(rpc_request(w.conn, "session/new", nullptr, 1s))), "agent is not running");
    EXPECT_EQ(error_of(w.await(rpc_notify(w.conn, "session/cancel", nullptr))), "agent is not running");
    EXPECT_TRUE(w.sink->lines.empty());
    EXPECT_EQ(w.conn->next_id.load(), 1u);
}

TEST(RpcRequest, ACloseAtAnyMomentEndsTheRequest) {
    // The close runs on another thread while the request starts, so it can fall between any two of
    // the request's steps (even between its first look at the connection and its registration).
    for (int round = 0; round < 300; ++round) {
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        auto [tx, rx] = AgentEvents::make();
        auto conn = std::make_shared<RpcConn>(std::make_unique<RecordingSink>(std::make_shared<SinkState>()),
                                              std::move(tx), kGeneration);
        std::atomic<bool> ready{false}, go{false};
        std::thread closer([&] {
            ready = true;
            while (!go.load()) {
            }
            // A different small delay each round sweeps the close across the request's steps.
            for (std::atomic<int> spin = 0; spin.load(std::memory_order_relaxed) < round % 64 * 8;)
                spin.fetch_add(1, std::memory_order_relaxed);
            close_conn(*conn, "agent stream closed");
        });
        while (!ready.load()) std::this_thread::yield();
        auto body = [&]() -> Task<std::expected<json::Value, Error>> {
            go = true;
            co_return co_await rpc_request(conn, "session/prompt", nullptr, std::nullopt);
        };
        auto r = test::start(io, body());
        bool const ended = test::run_until(io, [&] { return r->has_value(); }, 5s);
        closer.join();
        ASSERT_TRUE(ended) << "round " << round << ": the request still waits";
        auto const error = error_of(r->value());
        EXPECT_TRUE(error == "agent is not running" || error == "agent exited before responding") << error;
    }
}

TEST(Reader, FilesTheAdaptersRequestsAndAnswersTheOnesItDoesNotServe) {
    Wire w;
    w.say_line(R"({"jsonrpc":"2.0","id":12,"method":"session/request_permission","params":{"sessionId":"s1","toolCall":{"toolCallId":"t1"}}})");
    w.say_line(R"({"jsonrpc":"2.0","id":"7","method":"session/request_permission","params":{"sessionId":"s1","options":[]}})");
    w.say_line(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":[]})");
    w.say_line(R"({"jsonrpc":"2.0","id":20,"method":"elicitation/create","params":{"sessionId":"s1","toolCallId":"c2","message":"Which?","requestedSchema":{"type":"object"},"_meta":{"k":1},"extra":1}})");
    w.say_line(R"({"jsonrpc":"2.0","id":21,"method":"elicitation/create","params":{"mode":3,"requestedSchema":{}}})");
    w.say_line(R"({"jsonrpc":"2.0","id":22,"method":"elicitation/create","params":{"mode":"url","requestedSchema":{}}})");
    w.say_line(R"({"jsonrpc":"2.0","id":23,"method":"elicitation/create","params":{"requestedSchema":[]}})");
    w.say_line(R"({"jsonrpc":"2.0","id":4,"method":"fs/read_text_file","params":{}})");
    w.say_line(R"({"jsonrpc":"2.0","id":{"n":1},"method":"terminal/create"})");
    EXPECT_EQ(w.events_to_marker(), (std::vector<std::string>{
        R"(permission {"requestId":"12","sessionId":"s1","toolCall":{"toolCallId":"t1"},"options":null})",
        R"(permission {"requestId":"\"7\"","sessionId":"s1","toolCall":null,"options":[]})",
        R"(permission {"requestId":"7","sessionId":null,"toolCall":null,"options":null})",
        R"(question {"requestId":"20","sessionId":"s1","toolCallId":"c2","message":"Which?","requestedSchema":{"type":"object"},"_meta":{"k":1}})",
        R"(question {"requestId":"21","sessionId":null,"toolCallId":null,"message":null,"requestedSchema":{},"_meta":null})",
    }));
    EXPECT_EQ(sorted(pending_permissions(*w.conn)), (std::vector<std::string>{"\"7\"", "12", "7"}));
    EXPECT_EQ(sorted(pending_elicitations(*w.conn)), (std::vector<std::string>{"20", "21"}));
    {
        std::lock_guard lock(w.conn->permissions->mutex);
        EXPECT_EQ(w.conn->permissions->map.at("12"), json::Value(12));
        EXPECT_EQ(w.conn->permissions->map.at("\"7\""), json::Value("7"));
    }
    EXPECT_EQ(w.sink->lines, (std::vector<std::string>{
        "{\"jsonrpc\":\"2.0\",\"id\":22,\"result\":{\"action\":\"decline\"}}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":23,\"result\":{\"action\":\"decline\"}}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,\"message\":\"client does not support fs/read_text_file\"}}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":{\"n\":1},\"error\":{\"code\":-32601,\"message\":\"client does not support terminal/create\"}}\n",
    }));
    EXPECT_TRUE(test::HostLogs::get().take().empty());
}

TEST(Reader, ForwardsSessionUpdatesExceptOfLoadingSessionsAndModelTooNewNotes) {
    Wire w;
    mark_session_loading(*w.conn, "s-load");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"plan"},"x":1}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-load","update":{}}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Claude Code 1.0.3 does not support this model; version 1.2.0 or newer is required"}}}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Claude Code does not support this model; version 1.2.0 or newer is required"}}}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"_unknown/note","params":{"sessionId":"s1"}})");
    EXPECT_EQ(w.events_to_marker(), (std::vector<std::string>{
        R"(update {"sessionId":"s1","update":{"sessionUpdate":"plan"},"x":1})",
        R"(update {"update":{"sessionUpdate":"plan"}})",
        R"(update {"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Claude Code does not support this model; version 1.2.0 or newer is required"}}})",
    }));
    unmark_session_loading(*w.conn, "s-load");
    unmark_session_loading(*w.conn, "never-there");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-load","update":{}}})");
    EXPECT_EQ(w.events_to_marker(), std::vector<std::string>{R"(update {"sessionId":"s-load","update":{}})"});
    EXPECT_TRUE(test::HostLogs::get().take().empty());
}

TEST(Reader, MarksSessionsWhoseMcpServersAreReady) {
    Wire w;
    // Reported before anybody waits: the wait ends at once.
    w.say_line(R"({"jsonrpc":"2.0","method":"_x.ai/mcp_initialized","params":{"sessionId":"s1"}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"_x.ai/mcp_initialized","params":{"sessionId":5}})");
    w.events_to_marker();
    auto t0 = Clock::now();
    EXPECT_TRUE(w.await(wait_mcp_ready(*w.conn, "s1", 10s)));
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_FALSE(w.await(wait_mcp_ready(*w.conn, "5", 30ms)));  // a numeric id marks nothing

    // Forgotten: the wait needs a fresh report.
    forget_mcp_ready(*w.conn, "s1");
    forget_mcp_ready(*w.conn, "never-there");
    EXPECT_FALSE(w.await(wait_mcp_ready(*w.conn, "s1", 50ms)));
    auto waiting = test::start(w.io, wait_mcp_ready(*w.conn, "s1", 10s));
    w.run_until([] { return false; }, 20ms);
    EXPECT_FALSE(waiting->has_value());
    w.say_line(R"({"jsonrpc":"2.0","method":"_x.ai/mcp_initialized","params":{"sessionId":"s1"}})");
    ASSERT_TRUE(w.run_until([&] { return waiting->has_value(); }, 5s));
    EXPECT_TRUE(**waiting);
}

TEST(Reader, LogsOutputThatIsNoProtocolWithSecretsMasked) {
    Wire w;
    for (auto line : {"", " \t ", "hello", "  hello  \r", "[1,2]", "42", R"({"id":-1})", "{}",
                      "export API_TOKEN=sk-abcdef123456", R"({"note":"x","password":"hunter2"})",
                      "Authorization: Bearer abcdefghijkl0123",
                      "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"})
        w.say_line(line);
    EXPECT_TRUE(w.events_to_marker().empty());
    EXPECT_EQ(test::HostLogs::get().take(), (std::vector<std::string>{
        "[palvenor agent] non-protocol output: hello",
        "[palvenor agent] non-protocol output: hello",
        "[palvenor agent] non-protocol output: [1,2]",
        "[palvenor agent] non-protocol output: 42",
        R"([palvenor agent] non-protocol output: {"id":-1})",
        "[palvenor agent] non-protocol output: {}",
        "[palvenor agent] non-protocol output: export API_TOKEN=[redacted]",
        R"([palvenor agent] non-protocol output: {"note":"x","password":"[redacted]"})",
        "[palvenor agent] non-protocol output: Authorization: Bearer [redacted]",
        "[palvenor agent] non-protocol output: token [redacted]",
    }));
}

TEST(Reader, CutsLinesAcrossReadsOfASmallBuffer) {
    Wire w(RpcLimits{.read_buffer = 16});
    std::string const text(100, 'a');
    std::string const line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","t":")" + text + R"("}})";
    w.say(line.substr(0, 40));
    w.run_until([] { return false; }, 20ms);
    w.say(line.substr(40) + "\r\n" + line + "\n");
    EXPECT_EQ(w.events_to_marker(), (std::vector<std::string>(2, R"(update {"sessionId":"s1","t":")" + text + R"("})")));
}

TEST(Reader, KeepsFilingAndAnsweringWhenTheHostIsGone) {
    Wire w;
    w.events = {};
    w.say_line(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{}})");
    w.say_line(R"({"jsonrpc":"2.0","id":2,"method":"terminal/output","params":{}})");
    w.say_line(R"({"jsonrpc":"2.0","method":"session/update","params":{}})");
    ASSERT_TRUE(w.run_until([&] { return w.sink->lines.size() == 1; }));
    EXPECT_EQ(pending_permissions(*w.conn), std::vector<std::string>{"1"});
    EXPECT_TRUE(rpc_alive(*w.conn));
}

TEST(Close, TheEndOfTheOutputReleasesEveryWaiterAndTellsTheHostOnce) {
    Wire w;
    auto unlimited = test::start(w.io, rpc_request(w.conn, "session/prompt", nullptr, std::nullopt));
    auto limited = test::start(w.io, rpc_request(w.conn, "session/load", nullptr, 60s));
    auto mcp = test::start(w.io, wait_mcp_ready(*w.conn, "s9", 60s));
    w.say_line(R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{}})");
    w.say_line(R"({"jsonrpc":"2.0","id":6,"method":"elicitation/create","params":{"requestedSchema":{}}})");
    ASSERT_EQ(w.events_to_marker().size(), 2u);
    ASSERT_EQ(w.pending_count(), 2u);
    mark_session_loading(*w.conn, "s2");

    w.end();
    ASSERT_TRUE(w.run_until([&] { return unlimited->has_value() && limited->has_value() && mcp->has_value(); }));
    EXPECT_EQ(error_of(unlimited->value()), "agent exited before responding");
    EXPECT_EQ(error_of(limited->value()), "agent exited before responding");
    EXPECT_FALSE(**mcp);
    EXPECT_TRUE(pending_permissions(*w.conn).empty());
    EXPECT_TRUE(pending_elicitations(*w.conn).empty());
    EXPECT_FALSE(rpc_alive(*w.conn));
    EXPECT_EQ(test::events_until(w.io, w.events, [](auto const& s) { return !s.empty(); }),
              std::vector<std::string>{"closed 7 agent stream closed"});

    close_conn(*w.conn, "again");
    w.run_until([] { return false; }, 20ms);
    EXPECT_FALSE(w.events.try_receive().has_value());
    {
        std::lock_guard lock(w.conn->loading.mutex);
        EXPECT_TRUE(w.conn->loading.map.contains("s2"));  // the loading set is left as it was
    }
    auto const t0 = Clock::now();
    EXPECT_FALSE(w.await(wait_mcp_ready(*w.conn, "s9", 10s)));
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(Close, AFailureInsideTheReaderStillClosesTheNormalWay) {
    Wire w;
    auto prompt = test::start(w.io, rpc_request(w.conn, "session/prompt", nullptr, std::nullopt));
    ASSERT_TRUE(w.run_until([&] { return w.sink->lines.size() == 1; }));
    // The reader's own answer to the next request fails in a way nobody expected.
    w.sink->during = []() -> Task<void> {
        throw std::runtime_error("the sink broke");
        co_return;
    };
    w.say_line(R"({"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{}})");
    ASSERT_TRUE(w.run_until([&] { return prompt->has_value(); }));
    EXPECT_EQ(error_of(prompt->value()), "agent exited before responding");
    EXPECT_FALSE(rpc_alive(*w.conn));
    EXPECT_EQ(test::events_until(w.io, w.events, [](auto const& s) { return !s.empty(); }),
              std::vector<std::string>{"closed 7 agent stream closed"});
    EXPECT_EQ(test::HostLogs::get().take(), std::vector<std::string>{"[palvenor agent] read error: the sink broke"});
}

TEST(Connection, FormElicitationTest) {
    struct Case {
        char const* params;
        bool form;
    };
    Case const cases[] = {
        {R"({"requestedSchema":{}})", true},
        {R"({"mode":"form","requestedSchema":{"type":"object"}})", true},
        {R"({"mode":null,"requestedSchema":{}})", true},
        {R"({"mode":2,"requestedSchema":{}})", true},
        {R"({"mode":"url","requestedSchema":{}})", false},
        {R"({"mode":"FORM","requestedSchema":{}})", false},
        {R"({"requestedSchema":[]})", false},
        {R"({"requestedSchema":null})", false},
        {R"({"mode":"form"})", false},
        {"null", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_form_elicitation(params(c.params)), c.form) << c.params;
}

TEST(Connection, IdleEntries) {
    using std::chrono::nanoseconds;
    std::vector<IdleEntry> const entries = {
        {"exact", 600s, false},
        {"short", 600s - nanoseconds(1), false},
        {"busy", 900s, true},
        {"long", 601s, false},
    };
    EXPECT_EQ(idle_entries(entries, 600s), (std::vector<std::string>{"exact", "long"}));
    EXPECT_TRUE(idle_entries({}, 600s).empty());
}

}  // namespace
}  // namespace palvenor::agent
