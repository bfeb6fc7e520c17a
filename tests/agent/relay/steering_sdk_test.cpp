// ctest-label: relay agent
// Steering a running turn against the test agent on the official ACP SDK (tests/fakes/acp_agent.mjs
// under node), through a session agent of the test's own on the real connection: the steering
// lands only on the outcome "injected"; with the agent's questions open, the newest free-text one
// takes the message as its answer and the older ones are declined.
#include "helper/agent-host/src/relay/steering.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/ask/questions.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

Value J(char const* text) { return Value::parse(text); }

struct Limits {
    std::chrono::milliseconds start = 30s;  // node starts and opens a session
    std::chrono::milliseconds step = 10s;   // any one answer or event
};
constexpr Limits kLimits;

// The session's agent over the adapter connection: steering and answers to open questions.
class ConnectionAgent final : public test::StubSessionAgent {
public:
    std::shared_ptr<RpcConn> conn;

    Task<std::expected<Value, std::string>> steer(std::string session_id, std::string text) override {
        Value params{{"sessionId", session_id}, {"prompt", Value::array({Value{{"type", "text"}, {"text", text}}})}};
        auto const c = conn;
        co_return co_await rpc_request(c, std::string("_session/steering"), std::move(params), 10s);
    }
    Task<std::expected<void, std::string>> answer_question(std::string, std::string request_id, Value reply) override {
        auto result = elicitation_result(reply);
        if (!result) co_return std::unexpected(result.error());
        Value stored;
        {
            std::lock_guard lock(conn->questions->mutex);
            auto node = conn->questions->map.extract(request_id);
            if (node.empty()) co_return std::unexpected(std::string("no open question with that id"));
            stored = node.mapped();
        }
        co_return co_await rpc_write_line(*conn, rpc_result_line(stored, std::move(*result)));
    }
};

Task<std::string> open_agent_session(std::shared_ptr<RpcConn> conn) {
    auto init = co_await rpc_request(conn, std::string("initialize"), initialize_params(kClientVersion), 30s);
    if (!init) co_return std::string();
    auto params = session_mcp_servers("/tmp", Value::array(), {}, std::nullopt);
    auto opened = co_await rpc_request(conn, std::string("session/new"), std::move(params), 30s);
    if (!opened) co_return std::string();
    co_return opened->value("sessionId", "");
}

// The test agent with `env`, one open session, and a busy session and turn over it.
struct Steering : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    test::TempDir dir;
    std::optional<test::AdapterProcess> agent;
    std::shared_ptr<ConnectionAgent> session_agent = std::make_shared<ConnectionAgent>();
    TurnHandle turn;
    std::string sid;

    void start(std::vector<std::pair<std::string, std::string>> env) {
        auto node = platform::find_program("node");
        ASSERT_TRUE(node.has_value()) << "node is needed for this test";
        platform::ProcessOptions options;
        options.argv = {node->string(), std::string(PALVENOR_SOURCE_DIR) + "/tests/fakes/acp_agent.mjs"};
        options.err = platform::Stdio::Inherit;
        options.env = platform::current_environment();
        env.emplace_back("ACP_TEST_RECORD", record_file());
        for (auto const& [k, v] : env) options.env->push_back(k + "=" + v);
        agent = test::start_adapter_process(io, options, 1);
        ASSERT_TRUE(agent.has_value());
        sid = test::run_async(io, open_agent_session(agent->conn), kLimits.start);
        ASSERT_FALSE(sid.empty());
        session_agent->conn = agent->conn;
        auto session = std::make_shared<AgentSession>();
        session->agent = session_agent;
        session->state.session_id = sid;
        session_mark_busy(*session);
        turn = new_turn(NewTurn{.chat = std::make_shared<ChatThread>(), .session = session, .workspace = nullptr,
                                .executor = io.get_executor()});
    }
    void TearDown() override {
        if (agent) agent->child.kill_and_reap();
    }
    std::string record_file() const { return (dir.path() / "agent.jsonl").string(); }
    // The texts of the steering requests the agent received, in order.
    Strings steering_texts() const {
        Strings out;
        std::ifstream in(record_file());
        for (std::string line; std::getline(in, line);) {
            auto const entry = Value::parse(line);
            if (entry.value("method", "") == "_session/steering") out.push_back(entry["params"]["prompt"][0]["text"].get<std::string>());
        }
        return out;
    }
    bool steer(char const* content) {
        return test::run_async(io, steer_into_turn(turn, Value{{"role", "user"}, {"content", content}}), kLimits.step);
    }
    void put(std::vector<Value> messages) {
        auto set = [](TurnHandle turn, std::vector<Value> messages) -> Task<int> {
            auto locked = co_await lock_thread(turn->chat);
            locked->messages = std::move(messages);
            co_return 0;
        };
        test::run_async(io, set(turn, std::move(messages)));
    }
    std::vector<Value> messages() {
        auto get = [](TurnHandle turn) -> Task<std::vector<Value>> {
            auto locked = co_await lock_thread(turn->chat);
            co_return locked->messages;
        };
        return test::run_async(io, get(turn));
    }
    std::int64_t last_activity() const {
        std::lock_guard lock(turn->mutex);
        return turn->state.last_update_ms;
    }
    // Starts the "three-questions" prompt and gives the thread's ask messages "q1".."q3" for its questions.
    std::vector<Value> ask_three(std::shared_ptr<std::optional<std::expected<Value, std::string>>>& prompt) {
        Value params{{"sessionId", sid}, {"prompt", Value::array({Value{{"type", "text"}, {"text", "three-questions"}}})}};
        prompt = test::start(io, rpc_request(agent->conn, std::string("session/prompt"), std::move(params), std::nullopt));
        std::vector<Value> asks;
        test::run_until(io, [&] {
            while (auto event = agent->events.try_receive()) {
                auto* question = std::get_if<Question>(&*event);
                if (!question) continue;
                auto message = elicitation_message(question->request);
                if (!message) continue;
                (*message)["cid"] = "q" + std::to_string(asks.size() + 1);
                asks.push_back(std::move(*message));
            }
            return asks.size() == 3;
        }, kLimits.step);
        return asks;
    }
    // The agent's report of the three answers once the prompt has ended.
    std::string prompt_report(std::shared_ptr<std::optional<std::expected<Value, std::string>>> const& prompt) {
        std::string said;
        test::run_until(io, [&] {
            while (auto event = agent->events.try_receive()) {
                auto* update = std::get_if<SessionUpdate>(&*event);
                if (update) said = update->params["update"]["content"].value("text", "");
            }
            return prompt->has_value() && !said.empty();
        }, kLimits.step);
        return said;
    }
};

TEST_F(Steering, LandsOnlyWhenTheAgentSaysInjected) {
    struct Case {
        char const* outcome;  // nullptr: the agent's answer has none
        bool lands;
    };
    Case const cases[] = {{"injected", true}, {"queued", false}, {"Injected", false}, {nullptr, false}};
    for (auto const& c : cases) {
        TearDown();
        std::vector<std::pair<std::string, std::string>> env;
        if (c.outcome) env.emplace_back("ACP_TEST_STEER_OUTCOME", c.outcome);
        std::filesystem::remove(record_file());
        start(env);
        auto const before = last_activity();
        EXPECT_EQ(steer("  also update the changelog \n"), c.lands) << (c.outcome ? c.outcome : "none");
        EXPECT_EQ(steering_texts(), (Strings{fmt::format(fmt::runtime(kSteeringFrame), "also update the changelog")}));
        EXPECT_EQ(last_activity() != before, c.lands);
        std::lock_guard lock(turn->mutex);
        EXPECT_TRUE(turn->state.steered);
    }
}

TEST_F(Steering, NothingIsSentForABlankMessageAnIdleSessionOrABlockedTurn) {
    start({{"ACP_TEST_STEER_OUTCOME", "injected"}});
    EXPECT_FALSE(steer(" \t "));
    {
        std::lock_guard lock(turn->mutex);
        turn->state.steering_blocked = true;
    }
    EXPECT_FALSE(steer("go on"));
    {
        std::lock_guard lock(turn->mutex);
        turn->state.steering_blocked = false;
    }
    session_clear_busy(*turn->session);
    EXPECT_FALSE(steer("go on"));
    EXPECT_TRUE(steering_texts().empty());
    std::lock_guard lock(turn->mutex);
    EXPECT_FALSE(turn->state.steered);
}

TEST_F(Steering, TheNewestFreeTextQuestionTakesTheMessageAndTheOlderOnesAreDeclined) {
    start({{"ACP_TEST_STEER_OUTCOME", "injected"}});
    std::shared_ptr<std::optional<std::expected<Value, std::string>>> prompt;
    auto asks = ask_three(prompt);
    ASSERT_EQ(asks.size(), 3u);
    // The second question was answered meanwhile, outside the thread: its answer now fails.
    {
        Value stored;
        {
            std::lock_guard lock(agent->conn->questions->mutex);
            stored = agent->conn->questions->map.extract(asks[1]["state"]["request_id"].get<std::string>()).mapped();
        }
        auto reply = elicitation_result(J(R"({"action":"accept","content":{"branch":"main"}})"));
        ASSERT_TRUE(test::run_async(io, rpc_write_line(*agent->conn, rpc_result_line(stored, std::move(*reply)))).has_value());
    }
    put(asks);
    auto const before = last_activity();
    EXPECT_TRUE(steer("use release/2"));
    EXPECT_NE(last_activity(), before);
    EXPECT_TRUE(steering_texts().empty());  // answers only, no steering text

    auto const redirect = fmt::format(fmt::runtime(kRedirectFrame), "use release/2");
    Value const want = Value::array({J(R"({"action":"decline"})"), J(R"({"action":"accept","content":{"branch":"main"}})"),
                                     Value{{"action", "accept"}, {"content", {{"branch", redirect}}}}});
    EXPECT_EQ(prompt_report(prompt), "answers " + json::write_compact(want));
    auto const after = messages();
    ASSERT_EQ(after.size(), 3u);
    Strings decided;
    for (auto const& m : after) {
        decided.push_back(m["decided"].get<std::string>());
        EXPECT_TRUE(m["state"].is_null());
    }
    EXPECT_EQ(decided, (Strings{"steer", "expired", "steer"}));
}

TEST_F(Steering, WithoutAFreeTextQuestionTheRedirectIsSteeredAndOnlyALandingOneSettlesTheAsks) {
    for (char const* outcome : {"injected", "queued"}) {
        TearDown();
        std::filesystem::remove(record_file());
        start({{"ACP_TEST_STEER_OUTCOME", outcome}});
        std::shared_ptr<std::optional<std::expected<Value, std::string>>> prompt;
        auto asks = ask_three(prompt);
        ASSERT_EQ(asks.size(), 3u);
        // The thread's copies ask a choice that takes no free text.
        for (auto& a : asks) a["ask"] = J(R"({"questions":[{"id":"go","kind":"choice","options":[{"value":"yes"}]}]})");
        put(asks);
        bool const lands = std::string(outcome) == "injected";
        EXPECT_EQ(steer("stop asking"), lands) << outcome;
        EXPECT_EQ(steering_texts(), (Strings{fmt::format(fmt::runtime(kRedirectFrame), "stop asking")})) << outcome;
        auto const after = messages();
        for (auto const& m : after) EXPECT_EQ(m["decided"], lands ? "steer" : "") << outcome;
        if (lands) {
            Value const declined = J(R"({"action":"decline"})");
            EXPECT_EQ(prompt_report(prompt), "answers " + json::write_compact(Value::array({declined, declined, declined})));
        }
    }
}

}  // namespace PALVENOR_TEST_UNIT
