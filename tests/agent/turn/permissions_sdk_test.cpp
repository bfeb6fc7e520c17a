// ctest-label: messages agent
// Answers to permission requests reaching a test agent built on the official Agent Client Protocol
// SDK (tests/fakes/acp_agent.mjs, run by node), through a stand-in session on the real connection.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/turn/permissions.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/session_source.h"
#include "test_support/turn_jobs.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Connects a turn to a real agent process and to a fake records server, all driven by one io
// context. The tests send a prompt that makes the agent ask for permission and then read back what
// answer it received.
struct SdkPermissions : ::testing::Test {
    asio::io_context io;
    // Keeps io from running out of work and stopping while the tests wait for the agent.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::optional<test::AdapterProcess> agent;
    fakes::RecordsApi api;
    int port = api.start();
    std::shared_ptr<test::TestSource> source = std::make_shared<test::TestSource>(api);
    std::shared_ptr<PbClient> client;
    SessionHandle session = std::make_shared<AgentSession>();
    TurnHandle turn;
    std::string sid;

    // The order is needed: the process must run before a session can be opened on it, and the
    // session id and client must exist before the turn is built on them. A failed ASSERT ends the
    // setup, and the test body is then skipped.
    void SetUp() override {
        auto started = test::start_sdk_agent(io);
        ASSERT_TRUE(started.has_value()) << started.error().text;
        agent = std::move(*started);
        auto opened = test::open_sdk_session(io, *agent, "/tmp");
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        sid = *opened;
        client = test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms}))
                     .value();
        session->agent = std::make_shared<test::ConnectionAgent>(agent->conn);
        session->state.session_id = sid;
        session->state.brand = "cursor";
        session->state.card_id = "card-1";
        session->state.kickoff_push = "kick-1";
        // With 600 ms to the minute set below, this gives a limit of 600 ms, long enough for the
        // card question to be posted before the expiry.
        session->state.timeout_min = 1.0;
        turn = new_turn({.chat = std::make_shared<ChatThread>(),
                         .session = session,
                         .workspace = std::make_shared<test::PbTurnJobs>(client),
                         .executor = io.get_executor(),
                         .permission_limits = {.minute_ms = 600.0, .question_floor = 100ms, .cancel_limit = 2s}});
    }
    void TearDown() override {
        // The check is needed because this also runs after a setup that failed before the agent
        // was stored.
        if (agent) agent->child.kill_and_reap();
    }
    // Starts the "permission" prompt and gives the request the agent sends.
    Value asked(std::shared_ptr<std::optional<std::expected<Value, Error>>>& prompt) {
        // The prompt stays unanswered while the agent waits for its permission, so it is started
        // without waiting and its result is left in the caller's pointer.
        prompt = test::start(io, rpc_request(agent->conn, "session/prompt", test::prompt_params(sid, "permission"), std::nullopt));
        std::optional<AgentEvent> event;
        // Earlier events of other kinds are taken and dropped. On success the loop leaves the
        // permission in event; on a timeout the last receive has left it empty, and the null value
        // returned then fails the callers' is_object check.
        test::run_until(io, [&] {
            while ((event = agent->events.try_receive()))
                if (std::holds_alternative<Permission>(*event)) return true;
            return false;
        }, 10s);
        return event ? std::get<Permission>(*event).request : Value();
    }
    // The text the agent reports after its permission request was answered.
    std::string reported() {
        std::string text;
        test::run_until(io, [&] {
            while (auto event = agent->events.try_receive())
                if (auto* update = std::get_if<SessionUpdate>(&*event)) {
                    // Other updates are passed over until one begins with "permission ". If none
                    // comes, the last text seen is returned and shows up in the failed comparison.
                    text = update->params["update"]["content"].value("text", "");
                    if (text.starts_with("permission ")) return true;
                }
            return false;
        }, 10s);
        return text;
    }
};

TEST_F(SdkPermissions, AnAutomaticAllowReachesTheAgentAsTheOptionItOffered) {
    std::shared_ptr<std::optional<std::expected<Value, Error>>> prompt;
    auto const request = asked(prompt);
    ASSERT_TRUE(request.is_object());
    // An edit at "accept_edits" for a brand whose levels the host enforces: the agent's allow option.
    auto const option = client_level_decision(request, "accept_edits", session_brand(*session));
    EXPECT_EQ(option, "allow");
    // The request id links the answer to the request the agent is still waiting on.
    EXPECT_TRUE(test::run_async(io, session_answer_permission(*session, request.value("requestId", ""), option)));
    EXPECT_EQ(reported(), R"(permission {"outcome":"selected","optionId":"allow"})");
    // The answer also releases the agent, so the prompt left open by asked() must now finish.
    EXPECT_TRUE(test::run_until(io, [&] { return prompt->has_value(); }, 10s));
}

TEST_F(SdkPermissions, TheExpiryAnswersCancelledAndCancelsThePrompt) {
    // Two replies, one for the question and one for the timeout report.
    api.script("POST", "/v1/agent-kickoffs/kick-1/permission", {.status = 200, .body = "{}"}, 2);
    std::shared_ptr<std::optional<std::expected<Value, Error>>> prompt;
    auto const request = asked(prompt);
    ASSERT_TRUE(request.is_object());
    // Carries the agent's own request id, so that the expiry answers the request that is really
    // pending.
    Value const message{{"cid", "c1"}, {"kind", "approval"}, {"acp", true},
                        {"command", "Write a file"}, {"state", Value{{"request_id", request.value("requestId", "")}}}};
    auto put = [](ThreadHandle t, Value m) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        locked->messages.push_back(std::move(m));
        co_return true;
    };
    // The message goes into the thread before it is recorded, so the expiry can find it there.
    test::run_async(io, put(turn->chat, message));
    record_permission_request(*turn, message);
    EXPECT_EQ(reported(), R"(permission {"outcome":"cancelled"})");
    ASSERT_TRUE(test::run_until(io, [&] { return api.log_of("POST", "/v1/agent-kickoffs/kick-1/permission").size() >= 2; },
                                10s));
    // No question_id appears here, because the reply "{}" to the first post gave none.
    EXPECT_EQ(api.log_of("POST", "/v1/agent-kickoffs/kick-1/permission")[1].body,
              R"({"phase":"timeout","detail":"Write a file"})");
    // The state is shared with the turn's tasks and is read under its mutex.
    std::lock_guard lock(turn->mutex);
    EXPECT_TRUE(turn->state.stop_requested);
}

}  // namespace
}  // namespace palvenor::agent
