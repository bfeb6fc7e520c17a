// ctest-label: relay agent
// Steering a running turn against the test agent on the official ACP SDK (tests/fakes/acp_agent.mjs
// under node), through a session agent of the test's own on the real connection: the steering
// lands only on the outcome "injected"; with the agent's questions open, the newest free-text one
// takes the message as its answer and the older ones are declined. Through the relay's inbound
// handling and the host's drain: a message written while an approval waits for a person, or while an
// answer is on its way to the agent, waits as a follow-up; after a steering the agent's output goes
// on below the person's message.
#include "helper/agent-host/src/relay/steering.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/ask/questions.h"
#include "helper/agent-host/src/host/messages.h"
#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/relay/inbound.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/records.h"
#include "helper/agent-host/src/turn/updates.h"
#include "test_support/relay_bench.h"
#include "test_support/sdk_agent.h"
#include "test_support/sdk_connection.h"
#include "test_support/session_agent_stub.h"
#include "test_support/temp_dir.h"
#include "test_support/two_hosts.h"
#include "test_support/wire.h"

using namespace palvenor::test::relay_names;

namespace PALVENOR_TEST_UNIT {

struct Limits {
    std::chrono::milliseconds start = 30s;  // node starts and opens a session
    std::chrono::milliseconds step = 10s;   // any one answer or event
};
constexpr Limits kLimits;

// The session's agent over the adapter connection: steering and answers to open requests. While
// `hold_answers` is set, an answer to a question waits for it before it is written (a slow link).
class ConnectionAgent final : public test::StubSessionAgent {
public:
    std::shared_ptr<RpcConn> conn;
    std::shared_ptr<Latch> hold_answers;

    Task<std::expected<Value, Error>> steer(std::string session_id, std::string text) override {
        Value params{{"sessionId", session_id}, {"prompt", Value::array({Value{{"type", "text"}, {"text", text}}})}};
        auto const c = conn;
        co_return co_await rpc_request(c, std::string("_session/steering"), std::move(params), 10s);
    }
    Task<std::expected<void, Error>> answer_permission(std::string, std::string request_id,
                                                       std::optional<std::string> option) override {
        auto const c = conn;
        co_return co_await test::answer_open_permission(c, request_id, option);
    }
    Task<std::expected<void, Error>> answer_question(std::string, std::string request_id, Value reply) override {
        if (auto const gate = hold_answers) co_await gate->wait_until(Clock::now() + 30s);
        auto const c = conn;
        co_return co_await test::answer_open_question(c, request_id, reply);
    }
};

// The texts of the steering requests the agent recorded in `file`, in order.
Strings steering_texts_in(std::string const& file) {
    Strings out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto const entry = Value::parse(line);
        if (entry.value("method", "") == "_session/steering") out.push_back(entry["params"]["prompt"][0]["text"].get<std::string>());
    }
    return out;
}

// The test agent with the cues of `env`, recording what it receives in `record`.
std::expected<test::AdapterProcess, Error> start_test_agent(asio::io_context& io, std::vector<std::pair<std::string, std::string>> env, std::string const& record) {
    env.emplace_back("ACP_TEST_RECORD", record);
    return test::start_sdk_agent(io, {.env = std::move(env), .initialize = false});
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
        auto started = start_test_agent(io, std::move(env), record_file());
        ASSERT_TRUE(started.has_value()) << started.error().text;
        agent = std::move(*started);
        sid = test::run_async(io, test::open_agent_session(agent->conn), kLimits.start);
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
    Strings steering_texts() const { return steering_texts_in(record_file()); }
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
    std::vector<Value> ask_three(std::shared_ptr<std::optional<std::expected<Value, Error>>>& prompt) {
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
    std::string prompt_report(std::shared_ptr<std::optional<std::expected<Value, Error>>> const& prompt) {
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
    std::shared_ptr<std::optional<std::expected<Value, Error>>> prompt;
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
        std::shared_ptr<std::optional<std::expected<Value, Error>>> prompt;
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

// A relayed chat of one computer against a fake workspace whose busy session runs on the test agent:
// the agent's requests and updates reach the chat's turn through the host's drain, and a person's
// messages through the relay's inbound handling, as the dispatcher hands them on.
struct RelayedTurn : ::testing::Test {
    fakes::RecordsApi api;
    int port = api.start();
    test::TempDir dir;
    std::unique_ptr<test::RelayHost> host;
    std::optional<test::AdapterProcess> adapter;
    std::shared_ptr<ConnectionAgent> agent = std::make_shared<ConnectionAgent>();
    HeldChatList chats;

    void start(std::vector<std::pair<std::string, std::string>> env) {
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        host = std::make_unique<test::RelayHost>(api, "d1", PlainChat{"t1"}, "t1");
        auto started = start_test_agent(host->io, std::move(env), record_file());
        ASSERT_TRUE(started.has_value()) << started.error().text;
        adapter = std::move(*started);
        auto const sid = host->run(test::open_agent_session(adapter->conn), kLimits.start);
        ASSERT_FALSE(sid.empty());
        agent->conn = adapter->conn;
        auto const& chat = host->chat;
        chat->session->agent = agent;
        {
            std::lock_guard lock(chat->session->mutex);
            chat->session->state.session_id = sid;
            chat->session->state.busy = true;
        }
        // The turn streams into its first message, as a turn's start leaves it.
        auto first = new_turn_message(Value{{"kind", "acp"}});
        streamed = message_cid(first);
        host->add_message(std::move(first));
        {
            std::lock_guard lock(chat->turn->mutex);
            chat->turn->state.current_cid = streamed;
            chat->turn->state.message_cids = {streamed};
        }
        chats.chats.push_back(chat);
        DrainParts parts{.events = std::move(adapter->events), .chats = &chats, .agent = agent};
        asio::co_spawn(host->io, forward_session_updates(std::move(parts)), asio::detached);
    }
    // The agent ends, then the host's runtime with everything on it (the connection last of all).
    void TearDown() override {
        if (adapter) adapter->child.kill_and_reap();
        if (host) host->run(forget_connection(agent));
        adapter.reset();
        host.reset();
        chats.chats.clear();
    }
    static Task<int> forget_connection(std::shared_ptr<ConnectionAgent> agent) {
        agent->conn.reset();
        co_return 0;
    }
    std::string record_file() const { return (dir.path() / "agent.jsonl").string(); }
    // Starts a prompt of the turn's session; its answer is not awaited.
    void prompt(std::string text) {
        Value params{{"sessionId", session_snapshot(*host->chat->session).session_id},
                     {"prompt", Value::array({Value{{"type", "text"}, {"text", std::move(text)}}})}};
        asio::co_spawn(host->io, rpc_request(adapter->conn, std::string("session/prompt"), std::move(params), std::nullopt),
                       asio::detached);
    }
    // The thread's first message that `pick` takes, once there is one.
    Value wait_for(std::function<bool(Value const&)> const& pick) {
        Value found;
        test::RelayHost::wait_until([&] {
            for (auto const& m : host->messages())
                if (pick(m)) found = m;
            return !found.is_null();
        }, kLimits.step);
        return found;
    }
    bool blocked() {
        std::lock_guard lock(host->chat->turn->mutex);
        return host->chat->turn->state.steering_blocked;
    }
    // A person's message, as the dispatcher hands it on: into the thread, waiting, then handled.
    void write(Value const& message) {
        host->add_message(message);
        {
            std::lock_guard lock(host->chat->state_mutex);
            host->chat->state.claims.offer(message_cid(message));
        }
        host->run(handle_inbound_message(host->chat, message, std::nullopt));
    }
    // Where the message `cid` ended: "placed", "queued" or "".
    std::string fate(std::string const& cid) {
        auto const m = host->message(cid);
        if (m.value("placement", "") == "placed") return "placed";
        if (m.value("queued", false) && m.value("when_busy", "") == "follow_up") return "queued";
        return "";
    }
    std::string streamed;  // the cid of the turn's first streamed message
};

Value steering_message(char const* cid, char const* content) {
    return Value{{"cid", cid}, {"role", "user"}, {"content", content}, {"steer", true}};
}
bool open_approval(Value const& m) {
    return m.value("kind", "") == "approval" && is_pending_approval(m);
}

TEST_F(RelayedTurn, AMessageWrittenWhileAnApprovalWaitsQueuesAndOneWrittenAfterItSteers) {
    start({{"ACP_TEST_STEER_OUTCOME", "injected"}});
    Value const given{{"toolCall", Value{{"toolCallId", "call-1"}, {"title", "Edit main.c"}, {"kind", "edit"}}},
                      {"options", J(R"([{"optionId":"yes","name":"Allow","kind":"allow_once"},
                                         {"optionId":"no","name":"Deny","kind":"reject_once"}])")}};
    prompt("ask-permission " + json::write_compact(given));
    auto const approval = wait_for(open_approval);
    ASSERT_FALSE(approval.is_null());
    EXPECT_TRUE(blocked());

    write(steering_message("c1", "edit main.h instead"));
    EXPECT_EQ(fate("c1"), "queued");
    EXPECT_TRUE(steering_texts_in(record_file()).empty());
    EXPECT_TRUE(open_approval(host->message(message_cid(approval))));  // the approval still waits

    host->run(apply_approval_choice(message_cid(approval), std::string("allow_once"), host->chat->turn));
    EXPECT_FALSE(blocked());
    EXPECT_FALSE(wait_for([](Value const& m) { return m.value("content", "").starts_with("permission "); }).is_null());

    write(steering_message("c2", "and keep the old name"));
    EXPECT_EQ(fate("c2"), "placed");
    EXPECT_EQ(steering_texts_in(record_file()), (Strings{fmt::format(fmt::runtime(kSteeringFrame), "and keep the old name")}));
}

TEST_F(RelayedTurn, AMessageWrittenWhileAnAnswerIsOnItsWayToTheAgentQueues) {
    start({{"ACP_TEST_STEER_OUTCOME", "injected"}});
    prompt(R"(ask-form {"type":"object","properties":{"branch":{"type":"string"}}})");
    auto const ask = wait_for([](Value const& m) { return m.value("kind", "") == "ask" && is_pending_approval(m); });
    ASSERT_FALSE(ask.is_null());
    EXPECT_FALSE(blocked());  // an open question leaves steering to redirect it

    agent->hold_answers = std::make_shared<Latch>();
    AskAnswer answer{message_cid(ask), J(R"({"branch":"main"})")};
    asio::co_spawn(host->io, answer_ask_from_workspace(host->chat->turn, std::move(answer)), asio::detached);
    ASSERT_TRUE(test::RelayHost::wait_until([&] { return blocked(); }, kLimits.step));

    write(steering_message("c1", "use release/2"));
    EXPECT_EQ(fate("c1"), "queued");
    EXPECT_TRUE(steering_texts_in(record_file()).empty());

    asio::post(host->io, [gate = agent->hold_answers] { gate->set(); });
    auto const report = wait_for([](Value const& m) { return m.value("content", "").starts_with("form "); });
    EXPECT_EQ(report.value("content", ""), R"(form {"action":"accept","content":{"branch":"main"}})");
    EXPECT_EQ(host->message(message_cid(ask)).value("decided", ""), "answered");
    EXPECT_FALSE(blocked());
}

TEST_F(RelayedTurn, AfterASteeringTheAgentsOutputGoesOnBelowThePersonsMessage) {
    struct Case {
        char const* name;
        char const* outcome;  // the agent's steering answer; null: the message does not ask to steer
        char const* fate;
        bool below;           // the agent's next output follows the person's message
    };
    Case const cases[] = {
        {"a plain follow-up", nullptr, "queued", false},
        {"a steering that lands", "injected", "placed", true},
        {"a steering that does not land", "queued", "queued", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        std::filesystem::remove(record_file());
        start(c.outcome ? std::vector<std::pair<std::string, std::string>>{{"ACP_TEST_STEER_OUTCOME", c.outcome}}
                        : std::vector<std::pair<std::string, std::string>>{});
        auto const gate = dir.path() / "go";
        std::filesystem::remove(gate);
        prompt("block " + gate.string());
        auto message = Value{{"cid", "c1"}, {"role", "user"}, {"content", "mind the tests"}};
        if (c.outcome) message["steer"] = true;
        write(message);
        EXPECT_EQ(fate("c1"), c.fate);
        std::ofstream(gate) << "go\n";
        auto const said = "unblocked by " + gate.string();
        ASSERT_FALSE(wait_for([&](Value const& m) { return m.value("content", "") == said; }).is_null());
        Strings order;
        for (auto const& m : host->messages()) order.push_back(m.value("content", "") == said ? "agent" : message_cid(m));
        std::erase(order, std::string());
        std::erase_if(order, [&](std::string const& cid) { return cid == streamed && c.below; });
        EXPECT_EQ(order, c.below ? (Strings{"c1", "agent"}) : (Strings{"agent", "c1"}));
        std::lock_guard lock(host->chat->turn->mutex);
        EXPECT_FALSE(host->chat->turn->state.steered);
    }
}

}  // namespace PALVENOR_TEST_UNIT
