// ctest-label: wire agent
// The adapter connection against a test agent built on the official Agent Client Protocol SDK
// (tests/fakes/acp_agent.mjs, run by node).
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "helper/agent-host/src/agent/rpc.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using test::error_of;

// Waits of these tests: generous for node's start on a small machine, short for a deadline.
struct Limits {
    // Node's start-up is part of the first answer's wait, so initialize gets three times the step
    // limit.
    std::chrono::milliseconds start = 30s;    // node starts and answers initialize
    std::chrono::milliseconds step = 10s;     // any one answer or event
    // The deadline is given to the request itself. It lies far below step, so a request that hangs
    // ends by its own deadline long before the test's outer wait runs out.
    std::chrono::milliseconds deadline = 200ms;
};
constexpr Limits kLimits;
// Any value but a default would do. It comes back in the text of the closed event, "closed 41
// agent stream closed", which shows that the event carries the generation of its connection.
constexpr std::uint64_t kGeneration = 41;

using Result = std::expected<json::Value, Error>;

// Members are destroyed in reverse order, so agent goes before the guard and io that its
// connection runs on. Keep io first.
struct SdkAgent : ::testing::Test {
    asio::io_context io;
    // Without outstanding work an io_context stops, and later runs return at once. The guard keeps
    // io usable between the separate waits of one test.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::optional<test::AdapterProcess> agent;

    // The agent is started without the initialize exchange, so each test sends that request itself
    // and can look at the answer. A given protocol reaches the agent through its environment.
    void start(std::optional<std::string> protocol = std::nullopt) {
        test::SdkAgentStart options{.generation = kGeneration, .initialize = false};
        if (protocol) options.env.emplace_back("ACP_TEST_PROTOCOL", *protocol);
        auto started = test::start_sdk_agent(io, options);
        ASSERT_TRUE(started.has_value()) << started.error().text;
        agent = std::move(*started);
    }
    void TearDown() override {
        // The process may never have started, hence the check. Killing it also ends agents that
        // still sit in a "_test/hang" call.
        if (agent) agent->child.kill_and_reap();
    }
    // Two times apply here. The deadline belongs to rpc_request and nullopt means none, while
    // limit bounds the test's own wait for the coroutine.
    Result request(std::string method, json::Value params, std::optional<Clock::duration> deadline,
                   std::chrono::milliseconds limit = kLimits.step) {
        return test::run_async(io, rpc_request(agent->conn, std::move(method), std::move(params), deadline), limit);
    }
    // Returns while the request is still open. The shared optional stays empty until the answer or
    // an error is there, so a test can serve the agent's own questions in between and then wait
    // for has_value().
    std::shared_ptr<std::optional<Result>> start_request(std::string method, json::Value params) {
        return test::start(io, rpc_request(agent->conn, std::move(method), std::move(params), std::nullopt));
    }
    std::string open_session() {
        // With no servers, no denied names and no token the params are just the cwd and an empty
        // mcpServers list.
        auto opened = request("session/new", session_mcp_servers("/tmp", json::Value::array(), {}, std::nullopt), 120s);
        EXPECT_TRUE(opened.has_value()) << error_of(opened);
        // A failed call or a missing sessionId both give an empty text, which the comparison with
        // "sess-1" in the prompt test then reports.
        return opened ? opened->value("sessionId", "") : "";
    }
    // The next event, which must come within the step limit.
    std::optional<AgentEvent> next_event() { return test::next_agent_event(io, *agent, kLimits.step); }
    // The text of the next event, which must be an agent_message_chunk.
    std::string next_chunk() { return test::next_agent_chunk(io, *agent, kLimits.step); }
};

TEST_F(SdkAgent, InitializeAnswersProtocolVersionOne) {
    start();
    auto init = request("initialize", initialize_params(kClientVersion), std::nullopt, kLimits.start);
    ASSERT_TRUE(init.has_value()) << init.error().text;
    EXPECT_EQ((*init)["protocolVersion"], 1) << compact_json(*init);
    EXPECT_EQ((*init)["agentCapabilities"]["loadSession"], true);
}

TEST_F(SdkAgent, AnAgentOfAnotherProtocolVersionIsRecognized) {
    start("2");
    auto init = request("initialize", initialize_params(kClientVersion), std::nullopt, kLimits.start);
    // Another version is still a successful answer, not an RPC error. Whoever calls initialize has
    // to compare the number.
    ASSERT_TRUE(init.has_value()) << init.error().text;
    EXPECT_NE((*init)["protocolVersion"], 1) << compact_json(*init);
}

TEST_F(SdkAgent, PromptsStreamUpdatesAndAsksAreAnsweredThroughTheTables) {
    start();
    ASSERT_TRUE(request("initialize", initialize_params(kClientVersion), std::nullopt, kLimits.start).has_value());
    auto const sid = open_session();
    ASSERT_EQ(sid, "sess-1");

    // Every update of a prompt is on the channel, in order, when its answer comes.
    auto streamed = request("session/prompt", test::prompt_params(sid, "stream 5"), std::nullopt);
    // value_or turns a failed request into JSON null, so the comparison fails with a readable
    // message instead of reading a value that is not there.
    EXPECT_EQ(streamed.value_or(nullptr), (json::Value{{"stopReason", "end_turn"}}));
    // The loop takes what is already queued and does not run io again, so an update that came
    // later than the answer would be missing from the five.
    std::vector<std::string> chunks;
    while (auto item = agent->events.try_receive()) chunks.push_back(test::describe(*item));
    ASSERT_EQ(chunks.size(), 5u);
    // The agent counts from 1, so chunks[0] must hold "chunk 1". The quotes in the search text
    // make it match the whole text and not a part of it.
    for (int i = 0; i < 5; ++i) EXPECT_NE(chunks[i].find("\"chunk " + std::to_string(i + 1) + "\""), std::string::npos) << chunks[i];

    // A permission request waits in the table; the answer carries the id stored there.
    auto asked = start_request("session/prompt", test::prompt_params(sid, "permission"));
    auto event = next_event();
    auto* permission = event ? std::get_if<Permission>(&*event) : nullptr;
    ASSERT_TRUE(permission) << (event ? test::describe(*event) : "no event");
    // The event carries the id as text, while the table keeps the JSON value. The text is the
    // compact JSON of that value, as the comparison below shows, so an id 7 would appear as "7".
    auto const rid = permission->request["requestId"].get<std::string>();
    EXPECT_EQ(permission->request["sessionId"], sid);
    EXPECT_EQ(permission->request["toolCall"]["toolCallId"], "call-1");
    EXPECT_EQ(permission->request["options"].size(), 2u);
    EXPECT_EQ(pending_permissions(*agent->conn), std::vector<std::string>{rid});
    json::Value stored;
    {
        // The lock ends with this block, before io runs again to write the answer, so no code run
        // by io meets a mutex held here.
        std::lock_guard lock(agent->conn->permissions->mutex);
        // extract removes the entry while handing over its id, so one request cannot be answered
        // twice from the table.
        stored = agent->conn->permissions->map.extract(rid).mapped();
    }
    EXPECT_EQ(compact_json(stored), rid);
    // The stored JSON id goes back in its own type, which lets the agent match the answer to its
    // request.
    auto written = test::run_async(io, rpc_write_line(*agent->conn, rpc_result_line(stored, permission_result(std::string("allow")))));
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(next_chunk(), R"(permission {"outcome":"selected","optionId":"allow"})");
    // has_value() here asks the outer optional whether the prompt has ended at all, not whether it
    // succeeded.
    ASSERT_TRUE(test::run_until(io, [&] { return asked->has_value(); }, kLimits.step));

    // A form elicitation becomes a question; the person's answer goes back through elicitation_result.
    asked = start_request("session/prompt", test::prompt_params(sid, "form"));
    event = next_event();
    auto* question = event ? std::get_if<Question>(&*event) : nullptr;
    ASSERT_TRUE(question) << (event ? test::describe(*event) : "no event");
    EXPECT_EQ(question->request["message"], "Which branch?");
    EXPECT_EQ(question->request["toolCallId"], "call-2");
    EXPECT_EQ(question->request["requestedSchema"]["type"], "object");
    auto const qid = question->request["requestId"].get<std::string>();
    EXPECT_EQ(pending_elicitations(*agent->conn), std::vector<std::string>{qid});
    {
        std::lock_guard lock(agent->conn->questions->mutex);
        stored = agent->conn->questions->map.extract(qid).mapped();
    }
    // The answer is checked before it is sent, so the function returns an expected. An accept with
    // an object as content passes unchanged.
    auto result = elicitation_result(json::Value{{"action", "accept"}, {"content", {{"branch", "main"}}}});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(test::run_async(io, rpc_write_line(*agent->conn, rpc_result_line(stored, *result))).has_value());
    EXPECT_EQ(next_chunk(), R"(form {"action":"accept","content":{"branch":"main"}})");
    ASSERT_TRUE(test::run_until(io, [&] { return asked->has_value(); }, kLimits.step));

    // The reader itself declines a url elicitation and refuses the methods this client does not serve.
    EXPECT_TRUE(request("session/prompt", test::prompt_params(sid, "url-form"), std::nullopt).has_value());
    EXPECT_EQ(next_chunk(), R"(form {"action":"decline"})");
    // The word is a std::string because adding a literal to a plain char pointer would not
    // compile.
    for (std::string const word : {"fs", "terminal"}) {
        EXPECT_TRUE(request("session/prompt", test::prompt_params(sid, word), std::nullopt).has_value());
        auto const text = next_chunk();
        EXPECT_TRUE(text.starts_with(word + " refused -32601")) << text;
        EXPECT_NE(text.find("client does not support"), std::string::npos) << text;
    }
    // Requests that the reader settles by itself must leave nothing behind in the tables.
    EXPECT_TRUE(pending_permissions(*agent->conn).empty());
    EXPECT_TRUE(pending_elicitations(*agent->conn).empty());
}

TEST_F(SdkAgent, ErrorAnswersAndDeadlines) {
    start();
    ASSERT_TRUE(request("initialize", initialize_params(kClientVersion), std::nullopt, kLimits.start).has_value());
    // The agent's own "method not found".
    auto unknown = request("_test/unknown", json::Value::object(), 30s);
    // The prefix holds the code. The rest of the text is the agent's own wording and is left open.
    EXPECT_TRUE(error_of(unknown).starts_with("agent error -32601: ")) << error_of(unknown);
    auto echoed = request("_test/echo", json::Value{{"b", 1}, {"a", 2}}, 30s);
    // Members keep the order in which they were sent, b before a, and are not sorted.
    EXPECT_EQ(compact_json(echoed.value_or(nullptr)), R"({"b":1,"a":2})");

    auto const t0 = Clock::now();
    auto hung = request("_test/hang", json::Value::object(), kLimits.deadline);
    EXPECT_EQ(error_of(hung), "_test/hang timed out");
    // The clock was read before the request was sent, so a deadline that fires early shows up
    // here.
    EXPECT_GE(Clock::now() - t0, kLimits.deadline);
    std::lock_guard lock(agent->conn->pending->mutex);
    // A request that timed out must take its entry with it, or the table would grow with each
    // agent that never answers.
    EXPECT_TRUE(agent->conn->pending->map.empty());
}

TEST_F(SdkAgent, AnAgentThatExitsFailsEveryWaitingRequestAndIsClosedOnce) {
    start();
    ASSERT_TRUE(request("initialize", initialize_params(kClientVersion), std::nullopt, kLimits.start).has_value());
    auto const sid = open_session();
    // Four waits are open when the agent exits: one without a deadline, one with 60 s, one for MCP
    // readiness and the prompt itself. Since 60 s is beyond the step limit, the end of the stream
    // must be what finishes them.
    auto unlimited = start_request("_test/hang", json::Value::object());
    auto limited = test::start(io, rpc_request(agent->conn, "_test/hang", json::Value::object(), 60s));
    auto mcp = test::start(io, wait_mcp_ready(*agent->conn, sid, 60s));
    auto exiting = start_request("session/prompt", test::prompt_params(sid, "exit"));
    ASSERT_TRUE(test::run_until(io, [&] { return unlimited->has_value() && limited->has_value() && exiting->has_value() && mcp->has_value(); }, kLimits.step));
    EXPECT_EQ(error_of(unlimited->value()), "agent exited before responding");
    EXPECT_EQ(error_of(limited->value()), "agent exited before responding");
    EXPECT_EQ(error_of(exiting->value()), "agent exited before responding");
    // The first star goes through the shared pointer, the second through the optional. The wait
    // ends with false, as the session never became ready.
    EXPECT_FALSE(**mcp);

    // The predicate never holds, so events are gathered for the full 100 ms and a second closed
    // event would be seen.
    auto events = test::events_until(io, agent->events, [](auto const&) { return false; }, 100ms);
    EXPECT_EQ(events, std::vector<std::string>{"closed 41 agent stream closed"});
    EXPECT_FALSE(rpc_alive(*agent->conn));
    // A request made after the close fails with a different text from those that were already
    // waiting when it happened.
    EXPECT_EQ(error_of(request("session/new", nullptr, 1s)), "agent is not running");
    EXPECT_EQ(error_of(test::run_async(io, rpc_notify(agent->conn, "session/cancel", nullptr))), "agent is not running");
    auto status = agent->child.wait_for(kLimits.step);
    ASSERT_TRUE(status.has_value());
    // Code 0 shows that the agent ended by itself and was not killed.
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace palvenor::agent
