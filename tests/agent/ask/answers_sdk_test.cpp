// ctest-label: messages agent
// The messages of an agent's asks and their answers against the test agent on the official ACP SDK
// (tests/fakes/acp_agent.mjs, run by node): the request becomes an approval or question message, and
// the person's choice, made through that message, is what reaches the agent.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/ask/answers.h"
#include "helper/agent-host/src/ask/questions.h"
#include "helper/agent-host/src/stream/approval.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

// Each wait gets its own limit, so a test with several steps may run longer than any one of these
// values.
struct Limits {
    std::chrono::milliseconds start = 30s;  // node starts and answers initialize
    std::chrono::milliseconds step = 10s;   // any one answer or event
};
constexpr Limits kLimits;

// Each test has its own io context, agent process and session. The expected order is prompt,
// next_event, answer, next_chunk, then a wait for the prompt's own reply, because the prompt is
// still open while the agent asks.
struct SdkAsks : ::testing::Test {
    asio::io_context io;
    // Counts as outstanding work, so the context does not stop for lack of handlers between two
    // helper calls. It is declared after io because it is built from it and must be destroyed
    // first.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::optional<test::AdapterProcess> agent;
    std::string sid;

    void SetUp() override {
        auto started = test::start_sdk_agent(io, {.generation = 7, .limit = kLimits.start});
        // A fatal failure here skips the test body, but TearDown still runs. That is why TearDown
        // checks whether there is an agent at all.
        ASSERT_TRUE(started.has_value()) << started.error().text;
        agent = std::move(*started);
        auto opened = test::open_sdk_session(io, *agent, "/tmp", kLimits.start);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        sid = *opened;
    }
    void TearDown() override {
        if (agent) agent->child.kill_and_reap();
    }
    std::optional<AgentEvent> next_event() { return test::next_agent_event(io, *agent, kLimits.step); }
    std::string next_chunk() { return test::next_agent_chunk(io, *agent, kLimits.step); }
    // Starts the call and returns without waiting for its reply. The outer optional is filled when
    // the call ends, and the expected inside then holds the result or the error.
    std::shared_ptr<std::optional<std::expected<json::Value, Error>>> prompt(std::string const& text) {
        return test::start(io, rpc_request(agent->conn, "session/prompt", test::prompt_params(sid, text), std::nullopt));
    }
    // Answers the open request `id` of `table` with `result`, as the session's answer operations do.
    void answer(RpcConn::OpenTable& table, std::string const& id, json::Value result) {
        json::Value stored;
        {
            std::lock_guard lock(table.mutex);
            // Taking the entry out of the table means a request can be answered only once. The id
            // must be present, since mapped() on an empty node is undefined. The lock ends with
            // this block, so the mutex is not held while run_async drives the context.
            stored = table.map.extract(id).mapped();
        }
        ASSERT_TRUE(test::run_async(io, rpc_write_line(*agent->conn, rpc_result_line(stored, std::move(result)))).has_value());
    }
};

TEST_F(SdkAsks, APersonsRejectionThroughTheApprovalMessage) {
    auto asked = prompt("permission");
    auto event = next_event();
    auto* permission = event ? std::get_if<Permission>(&*event) : nullptr;
    // No event and an event of another kind both end here, and the failure text tells them apart.
    ASSERT_TRUE(permission) << (event ? test::describe(*event) : "no event");
    auto const message = permission_request_message(permission->request);
    EXPECT_EQ(message["state"]["request_id"], permission->request["requestId"]);
    EXPECT_EQ(message["tool_kind"], "edit");
    EXPECT_EQ(message["pending"]["summary"], "Write a file");
    // The person rejects: the message's "reject_once" names the option the agent offered for it.
    auto const option = message["acp_options"]["reject_once"].get<std::string>();
    EXPECT_EQ(option, "deny");
    answer(*agent->conn->permissions, message["state"]["request_id"].get<std::string>(), permission_result(option));
    // The agent repeats the outcome it received, so this checks the value that crossed the wire,
    // not the one built here.
    EXPECT_EQ(next_chunk(), R"(permission {"outcome":"selected","optionId":"deny"})");
    ASSERT_TRUE(test::run_until(io, [&] { return asked->has_value(); }, kLimits.step));
}

TEST_F(SdkAsks, AnswersAndFreeTextThroughTheQuestionMessage) {
    // Both rounds share one session: first an answer keyed by question id, then plain text that
    // answers_from_free_text assigns to a question.
    for (bool free_text : {false, true}) {
        auto asked = prompt("form");
        auto event = next_event();
        auto* question = event ? std::get_if<Question>(&*event) : nullptr;
        ASSERT_TRUE(question) << (event ? test::describe(*event) : "no event");
        auto message = elicitation_message(question->request);
        ASSERT_TRUE(message);
        EXPECT_EQ(json::write_compact((*message)["ask"]),
                  R"({"message":"","mode":"questions","questions":[{"id":"branch","kind":"text","prompt":"Which branch?","required":false}]})");
        // "other" names no question in the ask, so answers_to_content drops it and the agent sees
        // only "branch".
        auto const answers = free_text ? *answers_from_free_text((*message)["ask"], "release/2")
                                       : json::Value{{"branch", "main"}, {"other", "x"}};
        auto reply = elicitation_result({{"action", "accept"}, {"content", answers_to_content((*message)["ask"], answers)}});
        ASSERT_TRUE(reply.has_value());
        answer(*agent->conn->questions, (*message)["state"]["request_id"].get<std::string>(), *reply);
        EXPECT_EQ(next_chunk(), free_text ? R"(form {"action":"accept","content":{"branch":"release/2"}})"
                                          : R"(form {"action":"accept","content":{"branch":"main"}})");
        // This round's prompt must end before the next one is sent on the same session.
        ASSERT_TRUE(test::run_until(io, [&] { return asked->has_value(); }, kLimits.step));
    }
}

}  // namespace
}  // namespace palvenor::agent
