// ctest-label: wire agent
#include "helper/agent-host/src/agent/rpc.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"

namespace palvenor::agent {
namespace {

using namespace std::chrono_literals;

// Generous: the test agent is a Node program and the CI machine is small.
constexpr auto kStartLimit = 60s;

// An adapter process with its connection and the host's event channel.
struct Adapter {
    platform::Child child;
    std::shared_ptr<RpcConn> conn;
    AgentEvents::Receiver events;
};

std::optional<Adapter> start(asio::io_context& io, std::vector<std::string> argv, std::uint64_t generation = 7) {
    platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Inherit;
    auto child = platform::spawn(spec);
    if (!child) return std::nullopt;
    auto [tx, rx] = AgentEvents::make();
    asio::posix::stream_descriptor out(io, child->release_stdout());
    asio::posix::stream_descriptor in(io, child->release_stdin());
    auto conn = start_rpc_conn(std::move(out), std::move(in), std::move(tx), generation);
    return Adapter{std::move(*child), std::move(conn), std::move(rx)};
}

std::vector<std::string> sdk_agent() {
    auto node = platform::find_program("node");
    return {node ? node->string() : "node", std::string(PALVENOR_SOURCE_DIR) + "/tests/fakes/acp_agent.mjs"};
}

template <class F>
void run_async(F main, std::chrono::seconds limit = 120s) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, [&]() -> Task<void> {
        co_await main(io);
        finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(limit);
    ASSERT_TRUE(finished) << "the test did not finish in time";
}

json::Value prompt(std::string const& sid, std::string const& text) {
    return json::Value{{"sessionId", sid}, {"prompt", json::Value::array({{{"type", "text"}, {"text", text}}})}};
}

// The texts of the agent_message_chunk updates received so far, in order.
Task<std::vector<std::string>> chunk_texts(AgentEvents::Receiver& events, std::size_t count) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
        auto r = co_await events.receive_until(Clock::now() + kStartLimit);
        if (!r.item) break;
        if (auto* u = std::get_if<SessionUpdate>(&*r.item))
            texts.push_back(u->params["update"]["content"]["text"].get<std::string>());
    }
    co_return texts;
}

TEST(SdkAgent, InitializeSessionsPromptsAndAsks) {
    run_async([](asio::io_context& io) -> Task<void> {
        auto a = start(io, sdk_agent());
        EXPECT_TRUE(a.has_value());
        if (!a) co_return;
        auto init = co_await rpc_request(a->conn, "initialize", initialize_params(kClientVersion), kStartLimit);
        EXPECT_TRUE(init.has_value()) << (init ? "" : init.error());
        if (!init) co_return;
        EXPECT_TRUE(speaks_protocol_v1(*init));
        EXPECT_FALSE(speaks_protocol_v1(json::Value{{"protocolVersion", 2}}));

        auto opened = co_await rpc_request(a->conn, "session/new", session_mcp_servers("/tmp", json::Value::array(), {}, std::nullopt), 120s);
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
        if (!opened) co_return;
        auto const sid = (*opened)["sessionId"].get<std::string>();

        // Updates reach the channel in order, before the prompt's answer.
        auto streamed = co_await rpc_request(a->conn, "session/prompt", prompt(sid, "stream 5"), std::nullopt);
        EXPECT_EQ(streamed.value_or(json::Value())["stopReason"], "end_turn");
        EXPECT_EQ(co_await chunk_texts(a->events, 5),
                  (std::vector<std::string>{"chunk 1", "chunk 2", "chunk 3", "chunk 4", "chunk 5"}));

        // A permission request waits in the table until it is answered with its stored id.
        auto conn = a->conn;
        auto ex = co_await asio::this_coro::executor;
        std::optional<std::expected<json::Value, std::string>> asked;
        asio::co_spawn(ex, [&, conn]() -> Task<void> { asked = co_await rpc_request(conn, "session/prompt", prompt(sid, "permission"), std::nullopt); }, asio::detached);
        auto ev = co_await a->events.receive_until(Clock::now() + kStartLimit);
        auto* perm = ev.item ? std::get_if<Permission>(&*ev.item) : nullptr;
        EXPECT_TRUE(perm);
        if (!perm) co_return;
        auto const rid = perm->request["requestId"].get<std::string>();
        EXPECT_EQ(perm->request["sessionId"], sid);
        EXPECT_EQ(perm->request["options"].size(), 2u);
        EXPECT_EQ(pending_permissions(*conn), std::vector<std::string>{rid});
        json::Value stored;
        {
            std::lock_guard lock(conn->permissions->mutex);
            stored = conn->permissions->map.extract(rid).mapped();
        }
        EXPECT_TRUE((co_await rpc_write_line(*conn, rpc_result_line(stored, permission_result(std::string("allow"))))).has_value());
        EXPECT_EQ(co_await chunk_texts(a->events, 1),
                  std::vector<std::string>{R"(permission {"outcome":"selected","optionId":"allow"})"});

        // A form elicitation becomes a question; the answer goes back through elicitation_result.
        asio::co_spawn(ex, [&, conn]() -> Task<void> { asked = co_await rpc_request(conn, "session/prompt", prompt(sid, "form"), std::nullopt); }, asio::detached);
        ev = co_await a->events.receive_until(Clock::now() + kStartLimit);
        auto* question = ev.item ? std::get_if<Question>(&*ev.item) : nullptr;
        EXPECT_TRUE(question);
        if (!question) co_return;
        EXPECT_EQ(question->request["message"], "Which branch?");
        EXPECT_EQ(question->request["toolCallId"], "call-2");
        auto const qid = question->request["requestId"].get<std::string>();
        {
            std::lock_guard lock(conn->questions->mutex);
            stored = conn->questions->map.extract(qid).mapped();
        }
        auto result = elicitation_result(json::Value{{"action", "accept"}, {"content", {{"branch", "main"}}}});
        EXPECT_TRUE((co_await rpc_write_line(*conn, rpc_result_line(stored, *result))).has_value());
        EXPECT_EQ(co_await chunk_texts(a->events, 1),
                  std::vector<std::string>{R"(form {"action":"accept","content":{"branch":"main"}})"});

        // A url elicitation is declined by the reader itself; fs and terminal calls get -32601.
        auto url = co_await rpc_request(conn, "session/prompt", prompt(sid, "url-form"), std::nullopt);
        EXPECT_TRUE(url.has_value());
        EXPECT_EQ(co_await chunk_texts(a->events, 1), std::vector<std::string>{R"(form {"action":"decline"})"});
        for (std::string word : {"fs", "terminal"}) {
            auto refused = co_await rpc_request(conn, "session/prompt", prompt(sid, word), std::nullopt);
            EXPECT_TRUE(refused.has_value());
            auto texts = co_await chunk_texts(a->events, 1);
            EXPECT_EQ(texts.size(), 1u);
            if (!texts.empty()) {
                EXPECT_TRUE(texts[0].starts_with(word + " refused -32601")) << texts[0];
                EXPECT_NE(texts[0].find("client does not support"), std::string::npos) << texts[0];
            }
        }

        // The agent's own -32601 for a method it does not know, and a deadline on a silent method.
        auto unknown = co_await rpc_request(conn, "_test/unknown", json::Value::object(), 30s);
        EXPECT_TRUE(!unknown && unknown.error().starts_with("agent error -32601")) << (unknown ? "answered" : unknown.error());
        auto t0 = Clock::now();
        auto hung = co_await rpc_request(conn, "_test/hang", json::Value::object(), 200ms);
        EXPECT_EQ(hung.error_or(""), "_test/hang timed out");
        EXPECT_GE(Clock::now() - t0, 200ms);
        {
            std::lock_guard lock(conn->pending->mutex);
            EXPECT_TRUE(conn->pending->map.empty());
        }

        // The agent exits: every waiting request fails and one Closed follows.
        std::vector<std::string> failures;
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(ex, [&, conn, i]() -> Task<void> {
                auto r = co_await rpc_request(conn, "_test/hang", json::Value::object(), i == 0 ? std::optional<Clock::duration>() : std::optional<Clock::duration>(60s));
                failures.push_back(r ? "answered" : r.error());
            }, asio::detached);
        co_await sleep_for(100ms);
        (void)co_await rpc_request(conn, "session/prompt", prompt(sid, "exit"), std::nullopt);
        int closed = 0;
        for (;;) {
            auto r = co_await a->events.receive_until(Clock::now() + 1s);
            if (!r.item) break;
            if (auto* c = std::get_if<Closed>(&*r.item)) {
                ++closed;
                EXPECT_EQ(c->generation, 7u);
                EXPECT_EQ(c->reason, "agent stream closed");
            }
        }
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(failures, (std::vector<std::string>{"agent exited before responding", "agent exited before responding"}));
        EXPECT_FALSE(rpc_alive(*conn));
        EXPECT_EQ((co_await rpc_request(conn, "session/new", nullptr, 1s)).error_or(""), "agent is not running");
        EXPECT_EQ((co_await rpc_notify(conn, "session/cancel", nullptr)).error_or(""), "agent is not running");
        EXPECT_FALSE(co_await wait_mcp_ready(*conn, sid, 10s));
        a->child.kill_and_reap();
    });
}

}  // namespace
}  // namespace palvenor::agent
