// ctest-label: relay agent
// A claimed kickoff run under its permission policy on the test agent built on the official Agent
// Client Protocol SDK (tests/fakes/acp_agent.mjs, run by node): the kickoff's level becomes the brand's
// mode for the turn, never above the owner's ceiling, and the previous mode comes back afterwards; a
// kickoff whose session will not open is handed back with its reason.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/open.h"
#include "test_support/relay_bench.h"
#include "test_support/sdk_agent.h"
#include "test_support/two_hosts.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace test::relay_names;
using fakes::ScriptedAnswer;
using test::RelayHost;

// The session's agent over one connection to the test agent.
class SdkAgent final : public test::StubSessionAgent {
public:
    explicit SdkAgent(std::shared_ptr<RpcConn> conn) : m_conn(std::move(conn)) {}
    std::mutex mutex;
    std::set<std::string> opened;
    std::vector<std::string> closed;

    // The agent spec is ignored, and the text goes out as a prompt array holding one text block.
    // An error from the agent or the connection comes back as the unexpected value, which is how
    // the fallback test sees its turn fail.
    Task<std::expected<Value, Error>> prompt(std::string id, std::string text, AgentSpec) override {
        Value params{{"sessionId", std::move(id)}, {"prompt", Value::array({Value{{"type", "text"}, {"text", std::move(text)}}})}};
        // The local copy lives in the coroutine frame, so the connection outlasts the wait even if
        // this object goes away meanwhile.
        auto const c = m_conn;
        co_return co_await rpc_request(c, std::string("session/prompt"), std::move(params), 30s);
    }
    Task<std::expected<Value, Error>> set_mode(std::string id, std::string mode) override {
        Value params{{"sessionId", std::move(id)}, {"modeId", std::move(mode)}};
        auto const c = m_conn;
        co_return co_await rpc_request(c, std::string("session/set_mode"), std::move(params), 30s);
    }
    // Sends nothing to the agent process: it only records the close, so that a test can check
    // which sessions were given up.
    Task<void> close_session(std::string id) override {
        // The only coroutine keyword in this body; without it the function would not be a
        // coroutine. The lock is taken after it, so the mutex is not held across a suspension.
        co_await asio::post(asio::use_awaitable);
        std::lock_guard lock(mutex);
        opened.erase(id);
        // Moves the id, so the erase above has to come first.
        closed.push_back(std::move(id));
    }
    // Answers from the set that SdkOpener fills and close_session empties, without asking the
    // agent.
    Task<bool> holds_session(std::string id) override {
        co_await asio::post(asio::use_awaitable);
        std::lock_guard lock(mutex);
        co_return opened.contains(id);
    }
    std::shared_ptr<RpcConn> conn() const { return m_conn; }

private:
    std::shared_ptr<RpcConn> m_conn;
};

// Opens the session with "session/new" and takes the modes the agent reports.
class SdkOpener final : public SessionOpener {
public:
    explicit SdkOpener(std::shared_ptr<SdkAgent> agent, std::string cwd) : m_agent(std::move(agent)), m_cwd(std::move(cwd)) {}
    // Replay is ignored: a fresh session is requested on each call. A failed request returns its
    // error before anything is registered in the agent's set.
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay) override {
        auto params = session_mcp_servers(m_cwd, Value::array(), {}, std::nullopt);
        auto const c = m_agent->conn();
        auto answer = co_await rpc_request(c, std::string("session/new"), std::move(params), 30s);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        OpenedSession opened;
        opened.session_id = answer->value("sessionId", "");
        // SdkKickoff sets the brand itself; the fallback serves a snapshot that carries none.
        opened.brand = snapshot.brand.empty() ? std::string("claude") : snapshot.brand;
        opened.cwd = m_cwd;
        auto const& modes = json::member_or_null(*answer, "modes");
        for (auto const& m : json::member_or_null(modes, "availableModes")) opened.modes.push_back(m);
        // The mode the session starts in, and so the one a kickoff has to return to: "default"
        // with kClaudeModes.
        opened.current_mode = std::string(json::text_or_empty(modes, "currentModeId"));
        {
            // Registers the id before the caller learns it, so holds_session already says yes when
            // the caller first asks. The block ends the lock before the return.
            std::lock_guard lock(m_agent->mutex);
            m_agent->opened.insert(opened.session_id);
        }
        co_return opened;
    }

private:
    std::shared_ptr<SdkAgent> m_agent;
    std::string m_cwd;
};

// Handed to the test agent through ACP_TEST_NEW. The ids must include the modes the ceiling test
// expects, and currentModeId must stay "default", since the tests look for that as the restored
// mode.
char const* const kClaudeModes =
    R"({"modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Ask"},{"id":"acceptEdits","name":"Edits"},{"id":"bypassPermissions","name":"Bypass"}]}})";

// This computer with its card chat's session on the test agent.
using Env = std::vector<std::pair<std::string, std::string>>;

// Member order matters. The record path is built from dir, and members are destroyed in reverse,
// so the agent and its process go before the host whose io they use, and before the temporary
// directory and the records server.
struct SdkKickoff {
    fakes::RecordsApi api;
    // Starts the server during member initialisation, so it is already running when the
    // constructor body talks to it.
    int port = api.start();
    test::TempDir dir;
    std::filesystem::path record = dir.path() / "agent.jsonl";
    std::unique_ptr<RelayHost> host;
    std::optional<test::AdapterProcess> process;
    std::shared_ptr<SdkAgent> agent;

    // Builds the host, starts the agent process on the host's io, then puts the real agent and
    // opener into the chat's session. Extra environment entries let a test make the agent fail.
    explicit SdkKickoff(Env env) {
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        host = std::make_unique<RelayHost>(api, "d1", CardChat{"card1", "b1"}, "t1");
        // ACP_TEST_RECORD names the file that modes_set later reads back.
        test::SdkAgentStart start{.env = {{"ACP_TEST_RECORD", record.string()}, {"ACP_TEST_NEW", kClaudeModes}},
                                  .io_run_elsewhere = true};
        start.env.insert(start.env.end(), env.begin(), env.end());
        auto started = test::start_sdk_agent(host->io, start);
        // Throws because gtest's fatal assertions cannot be used in a constructor. The destructor
        // does not run then, and process is still empty.
        if (!started) throw std::runtime_error(started.error().text);
        process = std::move(*started);
        agent = std::make_shared<SdkAgent>(process->conn);
        // Held to the end of the constructor, so the agent, the opener and the brand change
        // together for whoever else takes this mutex.
        std::lock_guard lock(host->chat->session->mutex);
        host->chat->session->agent = agent;
        host->chat->session->opener = std::make_shared<SdkOpener>(agent, dir.path().string());
        host->chat->session->state.brand = "claude";
        // Drops lines from earlier fixtures in the same test program; otherwise log_count could
        // count a previous case's line.
        test::LogCapture::get().clear();
    }
    // Ends the child while the host, its io and the record's directory still exist; the members
    // are destroyed after this body.
    ~SdkKickoff() {
        if (process) process->child.kill_and_reap();
    }
    // Claims the kickoff message and waits until its turn is over.
    void run_kickoff(Value message) {
        host->add_message(message);
        {
            // The block ends before the claim runs, so state_mutex is not held during it.
            std::lock_guard lock(host->chat->state_mutex);
            host->chat->state.claims.offer(message_cid(message));
        }
        host->run(claim_relay(message, std::nullopt, host->chat));
        // A failed fatal assertion returns from this method only; the calling test goes on to its
        // own checks.
        ASSERT_TRUE(RelayHost::wait_until([&] { return host->settled(); }));
    }
    // The modes the agent was asked to switch to, in order.
    std::vector<std::string> modes_set() {
        // Refused requests count too: in the failed-restore test the list still ends in "default",
        // although the agent turns that switch down.
        std::vector<std::string> out;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions gives a discarded value for a malformed or half-written
            // line, which the object check then skips.
            auto entry = Value::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("method", "") == "session/set_mode")
                out.push_back(entry["params"].value("modeId", ""));
        }
        return out;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (auto const& m : host->messages())
            if (m.value("role", "") == "notice") out.push_back(m.value("content", ""));
        return out;
    }
    // Compares whole lines, so a line that merely contains the text does not count.
    std::size_t log_count(std::string const& line) {
        std::size_t n = 0;
        for (auto const& l : test::LogCapture::get().lines()) n += l == line;
        return n;
    }
};

// Asks for the level "autonomous": above an accept_edits ceiling, and exactly at an autonomous
// one.
Value autonomous_kickoff() {
    return J(R"({"cid":"c1","role":"user","content":"stream 1","kickoff":true,"kickoff_push":"k1","mode":"autonomous"})");
}

TEST(RelayKickoffSdk, TheKickoffLevelRunsAsTheBrandsModeUnderTheCeilingAndTheModeComesBack) {
    struct Case {
        char const* ceiling;
        char const* mode;  // the kickoff's mode on the agent
        bool notice;       // the level was lowered
    };
    Case const cases[] = {
        {"accept_edits", "acceptEdits", true},  // the owner's default ceiling
        {"autonomous", "bypassPermissions", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ceiling);
        // A new fixture for each case gives an empty record file and a fresh session, so the modes
        // of one case do not show up in the next.
        SdkKickoff k(Env{});
        k.host->set_ceiling(c.ceiling);
        k.run_kickoff(autonomous_kickoff());
        // Exactly two switches in this order: into the kickoff's mode, then back. Under
        // accept_edits that is "acceptEdits", "default".
        EXPECT_EQ(k.modes_set(), (std::vector<std::string>{c.mode, "default"}));
        EXPECT_EQ(session_snapshot(*k.host->chat->session).current_mode, "default");
        EXPECT_EQ(session_snapshot(*k.host->chat->session).kickoff_level, "");
        auto const notices = k.notices();
        // A non-fatal check; should the notice be missing, at(0) below throws instead of reading
        // past the end.
        EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(notices.at(0), "This coding tool has no matching permission mode, so the run uses a stricter one.");
            EXPECT_EQ(k.log_count("agent host: the workspace asked for autonomous and this computer allows at most accept_edits"), 1u);
        }
        // A successful restore keeps the session open, unlike the failed one in the next test.
        EXPECT_TRUE(k.agent->closed.empty());
    }
}

// The switch to bypassPermissions succeeds and the one back to "default" is refused. Keeping that
// session would leave later turns with the kickoff's wider rights, so it has to be closed and
// forgotten by the chat.
TEST(RelayKickoffSdk, AFailedRestoreClosesTheSession) {
    SdkKickoff k(Env{{"ACP_TEST_FAIL_MODE", "default"}});
    k.host->set_ceiling("autonomous");
    k.run_kickoff(autonomous_kickoff());
    EXPECT_EQ(k.modes_set(), (std::vector<std::string>{"bypassPermissions", "default"}));
    EXPECT_EQ(k.agent->closed, (std::vector<std::string>{"sess-1"}));
    // The chat must not keep the id of the closed session, or a later turn could address it.
    EXPECT_EQ(session_acp_id(*k.host->chat->session), "");
    bool logged = false;
    for (auto const& l : test::LogCapture::get().lines())
        logged |= l.starts_with("agent host: kickoff permission mode restore failed: ");
    EXPECT_TRUE(logged);
}

// The agent answers the prompt with an error and no text. The thread must then hold exactly one
// fallback message, and the search is for its exact wording, not the agent's error.
TEST(RelayKickoffSdk, ATurnThatLeftNothingGetsTheFallbackAnswer) {
    SdkKickoff k(Env{{"ACP_TEST_PROMPT_ERROR", R"({"code":-32603,"message":"something broke inside"})"}});
    k.run_kickoff(J(R"({"cid":"c1","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"})"));
    std::vector<Value> fallbacks;
    for (auto const& m : k.host->messages())
        if (m.value("role", "") == "assistant" && m.value("content", "") == "Palvenor AI could not answer that.")
            fallbacks.push_back(m);
    ASSERT_EQ(fallbacks.size(), 1u);
    // The whole compact text is compared, so key order and the empty agent and name count as well.
    EXPECT_EQ(json::write_compact(fallbacks[0]["by"]), R"({"kind":"acp","agent":"","name":"","machine":"box-d1"})");
}

// Hand-backs need no agent: the scripted opener fails as task setup would.
TEST(RelayKickoff, AKickoffWhoseSessionWillNotOpenIsHandedBackWithItsReason) {
    struct Case {
        char const* name;
        std::vector<SetupFailure> failures;  // of the openings, in order
        int defer_fails;                     // the first defers the workspace refuses
        std::vector<std::string> reasons;    // the defers' reasons, in order
    };
    // Both sign-in codes become "signin", tools_unreachable and lane_busy keep their names, and
    // another or empty code becomes "tool_failed".
    Case const cases[] = {
        {"signed out", {{"signed_out", "claude: not signed in"}}, 0, {"signin"}},
        {"unlinked", {{"unlinked", "codex is not linked on this computer"}}, 0, {"signin"}},
        {"tools unreachable", {{"tools_unreachable", "no tools here"}}, 0, {"tools_unreachable"}},
        {"other failure", {{"setup", "setup went wrong"}}, 0, {"tool_failed"}},
        {"failure without a code", {{"", "setup went wrong"}}, 0, {"tool_failed"}},
        {"busy lane, the queue takes it", {{"lane_busy", "the lane is busy"}}, 0, {"lane_busy"}},
        // The defer of the busy lane, then the hand-back of a second refusal, as of any other failure.
        {"busy lane twice", {{"lane_busy", "the lane is busy"}, {"lane_busy", "still busy"}}, 1,
         {"lane_busy", "tool_failed"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::RecordsApi api;
        api.start();
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        // Only the first defer_fails defers get the 500. In "busy lane twice" the first defer is
        // refused, the session is opened again, that fails too, and the second defer is accepted
        // with "tool_failed".
        if (c.defer_fails > 0)
            api.script("POST", "/v1/agent-kickoffs/k1/defer",
                       ScriptedAnswer{.status = 500, .body = fakes::pb_error_body(500, "Queue is down.")}, c.defer_fails);
        RelayHost host(api, "d1", CardChat{"card1", "b1"}, "t1");
        for (auto const& f : c.failures) host.opener->failures.push_back(f);
        auto const message = J(R"({"cid":"c1","role":"user","content":"go","kickoff":true,"kickoff_push":"k1","lane":"l1"})");
        host.add_message(message);
        host.run(claim_relay(message, std::nullopt, host.chat));
        ASSERT_TRUE(RelayHost::wait_until([&] { return host.settled(); }));
        std::vector<std::string> reasons;
        // The log holds refused defers too, which is why the last case lists two reasons.
        for (auto const& r : api.log_of("POST", "/v1/agent-kickoffs/k1/defer"))
            reasons.push_back(Value::parse(r.body).value("reason", ""));
        EXPECT_EQ(reasons, c.reasons);
        // One opening for each scripted failure, so a failure whose defer is accepted is not tried
        // again.
        EXPECT_EQ(host.opener->opens(), c.failures.size());
        EXPECT_TRUE(host.state().claims.handed_back("c1"));
        EXPECT_EQ(host.agent_stub->prompt_count(), 0u);
        // The lane's label goes with the first opening and is cleared for the one after a refused defer.
        EXPECT_EQ(host.opener->asked.at(0).lane_key, "l1||");
        if (c.failures.size() > 1) {
            EXPECT_EQ(host.opener->asked.at(1).lane_key, "");
        }
    }
}

// Model and effort are judged separately: "gpt-9" is dropped with a notice while "low" beside it
// still applies. An unlisted effort is dropped without a notice.
TEST(RelayKickoff, TheKickoffsModelAndEffortApplyWhenTheBrandOffersThem) {
    struct Case {
        char const* name;
        char const* model;
        char const* effort;
        char const* session_model;  // before the kickoff
        char const* opened_model;   // what the session opened with
        char const* opened_effort;
        char const* notice;  // "" none
    };
    Case const cases[] = {
        {"offered model and effort", "opus", "high", "", "opus", "high", ""},
        {"offered model, unlisted effort", "opus", "ludicrous", "", "opus", "", ""},
        {"unlisted model, offered effort, no model yet", "gpt-9", "low", "", "", "low",
         "Claude Code does not offer gpt-9 here, so this run uses its default model."},
        {"unlisted model with a model in use", "gpt-9", "", "sonnet", "sonnet", "",
         "Claude Code does not offer gpt-9 here, so this run uses sonnet."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::RecordsApi api;
        api.start();
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        RelayHost host(api, "d1", CardChat{"card1", "b1"}, "t1");
        // The session's agent_id "a1" below refers to this record, which allows the claude brand;
        // it is stored before the kickoff is claimed.
        host.relay->store_agents(Clock::now(), {J(R"({"id":"a1","agent_local_access":true,"agent_acp_brands":["claude"]})")});
        {
            std::lock_guard lock(host.chat->session->mutex);
            host.chat->session->state.agent_id = "a1";
            host.chat->session->state.brand = "claude";
            // Decides what an unlisted model falls back to: "sonnet" stays in use and is named in
            // the notice, while an empty one leaves the model empty and the notice speaks of the
            // default.
            host.chat->session->state.model = c.session_model;
        }
        Value message = J(R"({"cid":"c1","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"})");
        message["model"] = c.model;
        message["effort"] = c.effort;
        host.add_message(message);
        host.run(claim_relay(message, std::nullopt, host.chat));
        // Waits for the prompt as well as for rest, so the checks below see a turn that really
        // reached the agent.
        ASSERT_TRUE(RelayHost::wait_until([&] { return host.settled() && host.agent_stub->prompt_count() == 1; }));
        ASSERT_EQ(host.opener->asked.size(), 1u);
        EXPECT_EQ(host.opener->asked[0].model, c.opened_model);
        EXPECT_EQ(host.opener->asked[0].effort, c.opened_effort);
        EXPECT_EQ(host.opener->asked[0].place_kind, "task");
        std::vector<std::string> notices;
        for (auto const& m : host.messages())
            if (m.value("role", "") == "notice") notices.push_back(m.value("content", ""));
        // Compares the complete list, so a surplus notice fails the case as much as a missing one.
        EXPECT_EQ(notices, std::string(c.notice).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
