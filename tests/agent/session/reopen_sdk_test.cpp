// ctest-label: sessions agent
// Reopening against a test agent built on the official Agent Client Protocol SDK
// (tests/fakes/acp_agent.mjs, run by node): a stand-in opener opens with "session/new" on the real
// connection, and the session's prompts reach the agent session it opened.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/session/reopen.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// NewSessionOpener inserts the ids it is given and ConnectionAgent looks them up. Both hold the
// same object, so a session opened through one is at once known to the other.
struct Opened {
    std::set<std::string> ids;  // the agent sessions opened on the connection
};

// The session's agent over one connection: a session is held while it was opened here and the
// adapter still runs.
class ConnectionAgent final : public test::StubSessionAgent {
public:
    ConnectionAgent(std::shared_ptr<RpcConn> conn, std::shared_ptr<Opened> opened)
        : m_conn(std::move(conn)), m_opened(std::move(opened)) {}
    // The spec is not used, as there is one connection to send on. The request gets no time limit
    // of its own, so the caller has to bound the wait, as the test does with run_async.
    Task<std::expected<Value, Error>> prompt(std::string id, std::string text, AgentSpec) override {
        auto params = test::prompt_params(id, text);
        co_return co_await rpc_request(m_conn, std::string("session/prompt"), std::move(params), std::nullopt);
    }
    Task<bool> holds_session(std::string id) override {
        // Goes through the event loop once, so that the check really suspends and other
        // coroutines, such as a second reopening, can run before it answers.
        co_await asio::post(asio::use_awaitable);
        // Both halves are needed: ids are not taken out of the set when the process ends, so
        // without the first a session of a dead adapter would still count as held.
        co_return rpc_alive(*m_conn) && m_opened->ids.contains(id);
    }

private:
    std::shared_ptr<RpcConn> m_conn;
    std::shared_ptr<Opened> m_opened;
};

class NewSessionOpener final : public SessionOpener {
public:
    NewSessionOpener(std::shared_ptr<RpcConn> conn, std::shared_ptr<Opened> opened, std::string cwd)
        : m_conn(std::move(conn)), m_opened(std::move(opened)), m_cwd(std::move(cwd)) {}
    int calls = 0;
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay) override {
        // Counted before the request goes out, so a failed opening counts as well.
        ++calls;
        auto params = session_mcp_servers(m_cwd, Value::array(), {}, std::nullopt);
        auto answer = co_await rpc_request(m_conn, std::string("session/new"), std::move(params), 30s);
        // A failed request leaves the shared set untouched, and its error goes to the reopening as
        // it came.
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        OpenedSession opened;
        opened.session_id = answer->value("sessionId", "");
        opened.brand = snapshot.brand.empty() ? std::string("claude") : snapshot.brand;
        opened.cwd = m_cwd;
        // The id has to be in the set before the result is returned: the second of two reopenings
        // asks holds_session for it, and would otherwise find the session lost and open another.
        m_opened->ids.insert(opened.session_id);
        co_return opened;
    }

private:
    std::shared_ptr<RpcConn> m_conn;
    std::shared_ptr<Opened> m_opened;
    std::string m_cwd;
};

struct SdkReopen : ::testing::Test {
    // Declared first and so destroyed last: the guard, the adapter and the session go before the
    // context they run on.
    asio::io_context io;
    // Keeps the context from counting as out of work when nothing is pending, as between two steps
    // of a test.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    test::TempDir dir;
    // Built from dir, so it has to stay declared after it.
    std::filesystem::path record = dir.path() / "agent.jsonl";
    // Empty until SetUp has started the process, and still empty if that failed.
    std::optional<test::AdapterProcess> agent;
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
    std::shared_ptr<NewSessionOpener> opener;
    SessionHandle session = std::make_shared<AgentSession>();

    void SetUp() override {
        // The agent writes its record to the path given here, which received() reads back.
        auto started = test::start_sdk_agent(io, {.env = {{"ACP_TEST_RECORD", record.string()}}});
        // A fatal failure here skips the test body but not TearDown, which is why that checks
        // whether there is an agent.
        ASSERT_TRUE(started.has_value()) << started.error().text;
        agent = std::move(*started);
        opener = std::make_shared<NewSessionOpener>(agent->conn, opened, dir.path().string());
        session->agent = std::make_shared<ConnectionAgent>(agent->conn, opened);
        session->opener = opener;
    }
    void TearDown() override {
        if (agent) agent->child.kill_and_reap();
    }
    // The methods the agent received, in order.
    std::vector<std::string> received() {
        std::vector<std::string> methods;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            // With exceptions off, a line that does not parse, such as one still being written,
            // gives a discarded value, which is not an object and is skipped.
            auto entry = Value::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("method")) methods.push_back(entry["method"].get<std::string>());
        }
        return methods;
    }
};

// Both reopenings are started before either has finished. One opens the session and returns true;
// the other finds that binding held and returns false. The prompt then has to arrive in the same
// agent session.
TEST_F(SdkReopen, ConcurrentReopensOpenOneAgentSessionThatThePromptReaches) {
    // An empty list sets no limit on the brand, so a binding is not given up because of it.
    std::vector<std::string> every_brand;
    std::vector<std::string> every_brand_too;
    auto first = test::start(io, reopen_session(session, std::move(every_brand)));
    auto second = test::start(io, reopen_session(session, std::move(every_brand_too)));
    ASSERT_TRUE(test::run_until(io, [&] { return first->has_value() && second->has_value(); }, 30s));
    EXPECT_EQ(**first, true);
    EXPECT_EQ(**second, false);
    EXPECT_EQ(opener->calls, 1);
    auto const id = session_acp_id(*session);
    EXPECT_EQ(id, "sess-1");
    // The opener leaves cwd_kind unset, and the reopening fills in "scratch".
    EXPECT_EQ(session_snapshot(*session).cwd_kind, "scratch");

    auto answer = test::run_async(io, session_prompt(*session, std::string("stream 2")), 30s);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->value("stopReason", ""), "end_turn");
    // The whole list is compared, so a second "session/new" would show. The "initialize" comes
    // from starting the agent, as the opener does not send one.
    EXPECT_EQ(received(), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));

    // The adapter goes away: the next reopen finds the session lost and opens none on a dead connection.
    agent->child.kill_and_reap();
    // Killing the process and the connection noticing it are two events. Without this wait
    // holds_session could still see a live connection and keep the binding.
    ASSERT_TRUE(test::run_until(io, [&] { return !rpc_alive(*agent->conn); }, 10s));
    std::vector<std::string> any_brand;
    auto const again = test::run_async(io, reopen_session(session, std::move(any_brand)), 10s);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "agent is not running");
    // The lost binding is not put back when the opening fails: the session ends up unbound, and a
    // later reopening starts from there.
    EXPECT_EQ(session_acp_id(*session), "");
}

}  // namespace
}  // namespace palvenor::agent
