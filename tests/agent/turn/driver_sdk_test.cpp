// ctest-label: turns agent
// Whole turns against a test agent built on the official Agent Client Protocol SDK
// (tests/fakes/acp_agent.mjs under node), through a stand-in session agent on the real connection and
// a small drain of the test's own that streams the agent's updates into the turn's message; a card's
// results and heartbeat reach the fake workspace.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "fakes/records.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/host/jobs.h"
#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/stream/message.h"
#include "helper/agent-host/src/tools/signin.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/driver.h"
#include "helper/agent-host/src/turn/records.h"
#include "helper/agent-host/src/turn/usage.h"
#include "test_support/chat_thread.h"
#include "test_support/files.h"
#include "test_support/helper_services.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/session_source.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_jobs.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// A running test agent and the session opened in it. The process is empty when it did not start,
// and the sid is empty when any step up to the open session failed, so a caller needs to look only
// at the sid.
struct Adapter {
    std::optional<test::AdapterProcess> process;
    std::string sid;
};

// Starts the test agent with `env` (initialized by the caller: the opener does it inside a coroutine).
Adapter spawn_agent(asio::io_context& io, std::vector<std::pair<std::string, std::string>> const& env) {
    Adapter a;
    // A failed start is not reported here: the process stays empty, and with it the sid.
    if (auto started = test::start_sdk_agent(io, {.env = env, .initialize = false})) a.process = std::move(*started);
    return a;
}

// Initializes the agent and opens one session in it; gives the session id (empty on a failure).
Task<std::string> open_agent_session(std::shared_ptr<RpcConn> conn) {
    // The protocol wants initialize answered before any session is opened, so the two requests go
    // one after the other.
    auto init = co_await rpc_request(conn, std::string("initialize"), initialize_params(kClientVersion), 30s);
    if (!init) co_return std::string();
    auto params = session_mcp_servers("/tmp", Value::array(), {}, std::nullopt);
    auto opened = co_await rpc_request(conn, std::string("session/new"), std::move(params), 30s);
    if (!opened) co_return std::string();
    // A reply without a session id gives the same empty text as a failed request.
    co_return opened->value("sessionId", "");
}

// For use outside a coroutine, since it drives the io context itself until the session is open.
// Code already running on that context calls spawn_agent and awaits open_agent_session instead.
Adapter start_agent(asio::io_context& io, std::vector<std::pair<std::string, std::string>> const& env) {
    auto a = spawn_agent(io, env);
    if (a.process) a.sid = test::run_async(io, open_agent_session(a.process->conn), 30s);
    return a;
}

// The session's agent over the current adapter connection.
class ConnectionAgent final : public test::StubSessionAgent {
public:
    // The opener puts another connection here when the session is reopened, so each call reads it
    // anew.
    std::shared_ptr<RpcConn> conn;
    std::vector<std::string> closed;

    Task<std::expected<Value, Error>> prompt(std::string session_id, std::string text, AgentSpec) override {
        auto params = test::prompt_params(session_id, text);
        // The copy keeps this connection alive while the prompt is running, even when a reopening
        // replaces the member meanwhile.
        auto const c = conn;
        // No time limit: a prompt lasts as long as the agent works, and ending a silent one is
        // left to the turn.
        co_return co_await rpc_request(c, std::string("session/prompt"), std::move(params), std::nullopt);
    }
    Task<std::expected<void, Error>> cancel(std::string session_id) override {
        Value params{{"sessionId", session_id}};
        auto const c = conn;
        // In the protocol a cancel is a notification, so there is no reply to wait for; the prompt
        // itself ends the exchange.
        co_return co_await rpc_notify(c, std::string("session/cancel"), std::move(params));
    }
    Task<std::expected<void, Error>> answer_permission(std::string, std::string request_id,
                                                       std::optional<std::string> option) override {
        Value stored;
        {
            // The lock ends with this block, before the co_await below, so the mutex is not held
            // while the coroutine is suspended.
            std::lock_guard lock(conn->permissions->mutex);
            // Taking the entry out of the map makes an answer possible only once: a second one for
            // the same id finds nothing and fails.
            auto node = conn->permissions->map.extract(request_id);
            if (node.empty()) co_return fail("no pending permission request with that id");
            stored = node.mapped();
        }
        // A permission request is a JSON-RPC request made by the agent, so its answer is a result
        // line built from what was stored with that request.
        auto line = rpc_result_line(stored, permission_result(option));
        co_return co_await rpc_write_line(*conn, std::move(line));
    }
    Task<void> close_session(std::string id) override {
        closed.push_back(id);
        co_return;
    }
    Task<bool> holds_session(std::string) override { co_return false; }
};

// The test's drain: the agent's updates go into the turn's current message, a marker is set.
Task<void> drain(AgentEvents::Receiver events, TurnHandle turn);

// Opens the reopened session in a fresh adapter process.
struct RestartingOpener final : SessionOpener {
    asio::io_context* io = nullptr;
    std::shared_ptr<ConnectionAgent> agent;
    // Weak, because the turn is given the session and the session this opener; a shared pointer
    // back to the turn would close the circle and keep all of them alive.
    std::weak_ptr<Turn> turn;
    std::vector<std::pair<std::string, std::string>> env;
    // A deque, because adding at the end does not move its elements: the reference taken in
    // open_session has to stay valid across the co_await. The processes are also kept here for
    // TearDown to end.
    std::deque<Adapter> started;
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay) override {
        // Stored before the session is opened, so TearDown ends the process even when the opening
        // fails.
        started.push_back(spawn_agent(*io, env));
        auto& a = started.back();
        if (a.process) a.sid = co_await open_agent_session(a.process->conn);
        if (a.sid.empty()) co_return fail("could not start the agent");
        // From here on prompts, cancels and permission answers go to the new process.
        agent->conn = a.process->conn;
        // The new process has an event stream of its own, which the drains already running do not
        // read.
        if (auto owner = turn.lock()) asio::co_spawn(*io, drain(std::move(a.process->events), owner), asio::detached);
        OpenedSession opened;
        opened.session_id = a.sid;
        opened.brand = snapshot.brand;
        opened.model = snapshot.model;
        co_return opened;
    }
};

// Handles one event at a time and in order, so a marker is set only after the updates before it in
// the same stream were written to the message.
Task<void> drain(AgentEvents::Receiver events, TurnHandle turn) {
    for (;;) {
        auto event = co_await events.receive();
        // The stream has ended, and the coroutine ends with it.
        if (!event) co_return;
        if (auto* flush = std::get_if<Flush>(&*event)) {
            flush->notifier->set();
            continue;
        }
        auto* update = std::get_if<SessionUpdate>(&*event);
        if (!update) continue;
        auto const cid = turn_current_cid(*turn);
        // No message is being written at the moment, so the update has nowhere to go and is
        // dropped.
        if (cid.empty()) continue;
        auto const& body = update->params["update"];
        {
            // The mutex covers only the turn's state and is released before the wait for the
            // thread's lock below, where the coroutine can be suspended.
            std::lock_guard lock(turn->mutex);
            turn->state.last_update_ms = now_ms();
            if (json::text_or_empty(body, "sessionUpdate") == "usage_update") {
                std::optional<double> last_cost;
                parse_usage_meta(turn->state.usage, body, last_cost);
            }
        }
        auto locked = co_await lock_thread(turn->chat);
        // The cid was read before the thread was locked, and the message can be gone by now; the
        // update is then skipped.
        if (auto* message = message_by_cid(locked->messages, cid)) handle_session_update(*message, body);
    }
}

struct SdkTurn : ::testing::Test {
    asio::io_context io;
    // Without pending work an io context stops running; the guard keeps it usable between the
    // separate calls that drive it.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    fakes::RecordsApi api;
    int port = api.start();
    std::shared_ptr<test::TestSource> source = std::make_shared<test::TestSource>(api);
    std::shared_ptr<ConnectionAgent> agent = std::make_shared<ConnectionAgent>();
    std::shared_ptr<RestartingOpener> opener = std::make_shared<RestartingOpener>();
    SessionHandle session = std::make_shared<AgentSession>();
    ThreadHandle thread = std::make_shared<ChatThread>();
    TurnHandle turn;
    Adapter first;
    test::TempDir dir;
    std::string record_file;

    // Wires one whole turn: the agent process, the session with its opener, the turn with its
    // workspace, and two drains. A test changes the session's state after this call and before
    // run, as the values set here would replace its own.
    void start(std::vector<std::pair<std::string, std::string>> env) {
        ASSERT_TRUE(platform::find_program("node").has_value()) << "node is needed for this test";
        record_file = (dir.path() / "requests.jsonl").string();
        // Added before the first start and copied to the opener below, so a reopened agent gets
        // the same environment as the first one.
        env.emplace_back("ACP_TEST_RECORD", record_file);
        first = start_agent(io, env);
        ASSERT_FALSE(first.sid.empty());
        agent->conn = first.process->conn;
        opener->io = &io;
        opener->agent = agent;
        opener->env = env;
        session->agent = agent;
        session->opener = opener;
        session->state.session_id = first.sid;
        // The brand is only a label for the driver, which picks texts and sign-in commands by it;
        // the process is the test agent whatever stands here.
        session->state.brand = "claude";
        session->state.agent_id = "ag1";
        session->state.agent_name = "Ada";
        DriverLimits limits;
        limits.card.heartbeat = 100ms;
        turn = new_turn({.chat = thread, .session = session, .executor = io.get_executor(), .driver_limits = limits});
        auto client =
            test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms}))
                .value();
        turn->workspace = std::make_shared<test::PbTurnJobs>(client);
        // The turn's markers get a channel of their own in this fixture, apart from the stream
        // with the agent's updates.
        auto [tx, rx] = AgentEvents::make();
        set_turn_event_sender(*turn, tx);
        asio::co_spawn(io, drain(std::move(first.process->events), turn), asio::detached);
        opener->turn = turn;
        // Without a reader on this channel the turn's markers would never be set.
        asio::co_spawn(io, drain(std::move(rx), turn), asio::detached);  // the turn's markers
    }
    // Ends the first process and each reopened one. A process can be missing when its start
    // failed, hence the checks.
    void TearDown() override {
        if (first.process) first.process->child.kill_and_reap();
        for (auto& a : opener->started)
            if (a.process) a.process->child.kill_and_reap();
    }
    // The result is the driver's own: false in the tests where the turn came to an end by itself,
    // true where the rerun failed as well.
    bool run(std::string prompt) { return test::run_async(io, run_turn(std::move(prompt), turn, false), 30s); }
    std::vector<ChatMessage> messages() { return test::thread_messages(io, thread); }
    // The texts of the prompts the agent received, in order.
    std::vector<std::string> prompts() {
        std::vector<std::string> texts;
        std::ifstream in(record_file);
        // The agent writes one JSON request to a line; requests other than prompts are passed
        // over, and of a prompt only its first block is read.
        for (std::string line; std::getline(in, line);) {
            auto const entry = Value::parse(line);
            if (entry.value("method", "") == "session/prompt") texts.push_back(entry["params"]["prompt"][0].value("text", ""));
        }
        return texts;
    }
};

TEST_F(SdkTurn, ACardTurnStreamsIntoOneMessageAndReportsToTheRun) {
    // The counts are well above what the turn sends, so no report or heartbeat runs out of
    // scripted answers.
    api.script("POST", "/v1/agent-runs/card/card-1/usage", {.status = 200, .body = "{}"}, 10);
    api.script("POST", "/v1/cards/card-1/heartbeat", {.status = 200, .body = "{}"}, 100);
    start({{"ACP_TEST_PROMPT_DELAY", "400"}});
    // The card has to be set before the turn runs: it is what the usage reports and the heartbeats
    // are sent for.
    session->state.card_id = "card-1";
    session->state.kickoff_push = "kick-1";
    session->state.model = "opus";
    auto set_id = [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        locked->session_id = "thr-1";
        co_return true;
    };
    test::run_async(io, set_id(thread));
    // The prompt answers after 400 ms, so heartbeats (every 100 ms here) fall inside the turn.
    EXPECT_FALSE(run("turn-demo"));
    auto const all = messages();
    ASSERT_EQ(all.size(), 1u);
    auto const& m = all[0];
    EXPECT_EQ(m["content"], "first \n\nsecond");  // a paragraph break after the tool call
    // The mark of a message still being written has to be gone once the turn has ended.
    EXPECT_FALSE(m.contains("streaming"));
    ASSERT_TRUE(m["acp_tools"].is_array());
    EXPECT_EQ(m["acp_tools"][0].value("status", ""), "completed");
    EXPECT_EQ(m["acp_plan"].size(), 2u);
    EXPECT_FALSE(session_snapshot(*session).busy);
    EXPECT_TRUE(last_turn_ended_normally(*turn));
    // Reports can still be on their way when run_turn has returned, so the io context is driven on
    // until three have arrived.
    ASSERT_TRUE(test::run_until(io, [&] { return api.log_of("POST", "/v1/agent-runs/card/card-1/usage").size() >= 3; }));
    auto const sent = api.log_of("POST", "/v1/agent-runs/card/card-1/usage");
    EXPECT_EQ(Value::parse(sent[0].body)["ended"], false);
    EXPECT_FALSE(Value::parse(sent[0].body).contains("tokens"));  // the start result
    // Taken from the end and not by index, because more than three reports are allowed.
    auto const last = Value::parse(sent.back().body);
    std::vector<std::string> keys;
    for (auto const& [k, v] : last.items()) keys.push_back(k);
    // Compared as a list, which pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "kickoff_id", "turn", "model", "billing", "tokens", "models",
                                              "subagents", "duration_ms", "ended"}));
    EXPECT_EQ(last["ended"], true);
    EXPECT_EQ(last["tokens"]["input"], 11);
    EXPECT_EQ(last["agent_id"], "ag1");
    auto const beats = api.log_of("POST", "/v1/cards/card-1/heartbeat");
    // Only the first beat is looked at, since their number depends on timing.
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats[0].body, R"({"agent_id":"ag1"})");
}

// The turn's billing comes from the host's own jobs: here from Codex's sign-in file.
TEST_F(SdkTurn, ACardTurnsRecordCarriesTheBillingOfCodexsSignIn) {
    // Points Codex's folder into the test's own directory, so a sign-in on the machine running the
    // test has no effect on the result.
    test::ScopedEnv codex_home("CODEX_HOME", (dir.path() / "codex").c_str());
    test::write_file(dir.path() / "codex" / "auth.json", R"({"auth_mode":"chatgpt","tokens":{}})");
    // A probe result remembered from an earlier test would hide the file just written, so it is
    // dropped after the write and before the turn.
    forget_tool_probes();
    api.script("POST", "/v1/agent-runs/card/card-1/usage", {.status = 200, .body = "{}"}, 10);
    start({});
    session->state.card_id = "card-1";
    session->state.kickoff_push = "kick-1";
    // The brand decides whose sign-in is looked up, so it replaces the "claude" set by start.
    session->state.brand = "codex";
    auto client =
        test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms})).value();
    // Replaces the test's jobs, whose billing is a plain field, with the host's own, which find it
    // from the sign-in file.
    turn->workspace = host_jobs_new({.client = client, .settings = std::make_shared<test::FakeHelperServices>()});
    EXPECT_FALSE(run("turn-demo"));
    // Searches all reports, because the test does not fix which of them is the first to carry the
    // billing.
    auto billed = [&] {
        for (auto const& sent : api.log_of("POST", "/v1/agent-runs/card/card-1/usage"))
            if (Value::parse(sent.body).value("billing", "") == "subscription") return true;
        return false;
    };
    EXPECT_TRUE(test::run_until(io, billed));
}

// The whole road with the host's own drain: a permission request becomes an approval that a person
// allows, and the agent's later output goes into a new message.
TEST(SdkCardTurn, AnApprovalSplitsTheAnswerAndTheRunEndsClean) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    fakes::RecordsApi api;
    api.start();
    api.script("POST", "/v1/agent-runs/card/card-1/usage", {.status = 200, .body = "{}"}, 10);
    api.script("POST", "/v1/cards/card-1/heartbeat", {.status = 200, .body = "{}"}, 100);
    auto adapter = start_agent(io, {{"ACP_TEST_PROMPT_DELAY", "300"}});
    ASSERT_FALSE(adapter.sid.empty());
    auto agent = std::make_shared<ConnectionAgent>();
    agent->conn = adapter.process->conn;

    // The drain started below holds only the address of this list, so the list has to stay in
    // place for as long as the drain runs.
    HeldChatList chats;
    auto chat = std::make_shared<HeldChat>();
    chat->key = CardChat{"card-1", "board-1"};
    chat->thread = std::make_shared<ChatThread>();
    chat->session = std::make_shared<AgentSession>();
    chat->session->agent = agent;
    auto& s = chat->session->state;
    // The id has to be the one the agent itself gave, as the prompts and the agent's updates name
    // the session by it.
    s.session_id = adapter.sid;
    s.brand = "claude";
    s.board_id = "board-1";
    s.card_id = "card-1";
    s.agent_id = "ag1";
    s.agent_name = "Ada";
    s.kickoff_push = "kick-1";
    s.model = "opus";
    s.cwd = "/tmp";
    DriverLimits limits;
    limits.card.heartbeat = 100ms;
    chat->turn = new_turn({.chat = chat->thread, .session = chat->session, .executor = io.get_executor(),
                           .machine = "box", .driver_limits = limits});
    auto source = std::make_shared<test::TestSource>(api);
    auto client =
        test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms})).value();
    chat->turn->workspace = std::make_shared<test::PbTurnJobs>(client);
    // Unlike in SdkTurn, the markers share the channel with the updates, so a marker is read only
    // when everything the agent sent before it has been handled.
    set_turn_event_sender(*chat->turn, adapter.process->conn->events);  // markers behind the agent's updates
    auto set_id = [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        locked->session_id = "thr-1";
        co_return true;
    };
    test::run_async(io, set_id(chat->thread));
    // The chat is in the list before the drain starts, so the first update already finds it.
    chats.chats.push_back(chat);
    DrainParts parts{.events = std::move(adapter.process->events), .chats = &chats, .agent = agent};
    asio::co_spawn(io, forward_session_updates(std::move(parts)), asio::detached);

    // Started without waiting for its end: the turn stops at the permission request until someone
    // decides, and the test has to do that while the turn is open.
    auto done = test::start(io, run_turn(std::string("turn-demo permission"), chat->turn, false));
    auto messages = [&] { return test::thread_messages(io, chat->thread); };
    std::string approval_cid;
    // Drives the turn until the approval shows up in the chat, and keeps its cid for the choice
    // below.
    ASSERT_TRUE(test::run_until(io, [&] {
        for (auto const& m : messages())
            if (m.value("kind", "") == "approval") approval_cid = m.value("cid", "");
        return !approval_cid.empty();
    }));
    {
        auto const all = messages();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]["content"], "first ");
        auto const& approval = all[1];
        std::vector<std::string> keys;
        for (auto const& [k, v] : approval.items()) keys.push_back(k);
        // Guards the index below: with fewer than two keys, size() - 2 would wrap around to a huge
        // number.
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(keys[keys.size() - 2], "cid");
        EXPECT_EQ(keys.back(), "by");
        EXPECT_EQ(approval["board_id"], "board-1");
        // Compares places, not values: "board_id" has to be written before "pending".
        EXPECT_LT(std::find(keys.begin(), keys.end(), "board_id") - keys.begin(),
                  std::find(keys.begin(), keys.end(), "pending") - keys.begin());
    }
    auto choose = [](std::string cid, TurnHandle turn) -> Task<bool> {
        co_await apply_approval_choice(std::move(cid), std::string("allow_once"), std::move(turn));
        co_return true;
    };
    test::run_async(io, choose(approval_cid, chat->turn));
    ASSERT_TRUE(test::run_until(io, [&] { return done->has_value(); }, 20s));
    // The first star reaches the stored optional, the second the turn's result in it.
    EXPECT_FALSE(**done);

    auto const all = messages();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["decided"], "apply");
    EXPECT_TRUE(all[1]["state"].is_null());
    auto const& later = all[2];
    // The choice "allow_once" reached the agent as "opt-once", the id the agent had given that
    // option; the agent repeats the answer it got in its text.
    EXPECT_EQ(later["content"], R"(permission {"outcome":"selected","optionId":"opt-once"})"
                                "\n\nsecond");
    EXPECT_FALSE(later.contains("streaming"));
    // No approval may be left open in the chat once the turn is over.
    for (auto const& m : all) EXPECT_FALSE(is_pending_approval(m));
    EXPECT_FALSE(session_snapshot(*chat->session).busy);

    ASSERT_TRUE(test::run_until(io, [&] { return api.log_of("POST", "/v1/agent-runs/card/card-1/usage").size() >= 3; }));
    auto const sent = api.log_of("POST", "/v1/agent-runs/card/card-1/usage");
    EXPECT_FALSE(Value::parse(sent[0].body).contains("tokens"));
    auto const last = Value::parse(sent.back().body);
    EXPECT_EQ(last["ended"], true);
    EXPECT_EQ(last["tokens"]["output"], 22);
    EXPECT_FALSE(api.log_of("POST", "/v1/cards/card-1/heartbeat").empty());
    // A plain TEST has no TearDown to end the process, so it is ended here.
    adapter.process->child.kill_and_reap();
}

// After the tools server failed to start, a silent agent is asked to cancel and the turn then ends.
TEST(SdkCardTurn, AFailedToolsServerAndASilentAgentEndTheTurn) {
    // Empties the shared log first, so the line searched for below can come only from this test.
    test::HostLogs::get().take();
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto adapter = start_agent(io, {});
    ASSERT_FALSE(adapter.sid.empty());
    auto agent = std::make_shared<ConnectionAgent>();
    agent->conn = adapter.process->conn;
    HeldChatList chats;
    auto chat = std::make_shared<HeldChat>();
    // A plain chat has no card, so this turn needs no workspace and no scripted answers.
    chat->key = PlainChat{"chat-1"};
    chat->thread = std::make_shared<ChatThread>();
    chat->session = std::make_shared<AgentSession>();
    chat->session->agent = agent;
    chat->session->state.session_id = adapter.sid;
    chat->session->state.brand = "claude";
    // Two waits follow each other: 300 ms of silence before the agent is asked to cancel, then 300
    // ms for it to react. The turn therefore ends after somewhat more than 600 ms, far within the
    // 20 s below.
    chat->turn = new_turn({.chat = chat->thread, .session = chat->session, .executor = io.get_executor(),
                           .driver_limits = {.silence = {.silent = 300ms, .after_cancel = 300ms}}});
    set_turn_event_sender(*chat->turn, adapter.process->conn->events);
    chats.chats.push_back(chat);
    DrainParts parts{.events = std::move(adapter.process->events), .chats = &chats, .agent = agent};
    asio::co_spawn(io, forward_session_updates(std::move(parts)), asio::detached);

    EXPECT_FALSE(test::run_async(io, run_turn(std::string("tools-down"), chat->turn, false), 20s));
    // The prompt was never answered, so its session is closed instead of being kept for the next
    // turn.
    EXPECT_EQ(agent->closed, std::vector<std::string>{adapter.sid});
    auto const logs = test::HostLogs::get().take();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "agent host: the turn stopped answering after palvenor-session failed to start; it was ended"),
              logs.end());
    auto const all = test::thread_messages(io, chat->thread);
    // The answer begun by the turn stays, and the notice follows it as a message of its own.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].contains("streaming"));
    EXPECT_EQ(all[1], (Value{{"role", "notice"}, {"content", translate("en", "assistant.acp.tools_unreachable")}}));
    adapter.process->child.kill_and_reap();
}

TEST_F(SdkTurn, TheTurnLimitGivesThreeContinuesAndTheNotice) {
    start({{"ACP_TEST_TURN_LIMIT", "4"}});
    EXPECT_FALSE(run("go"));
    // The given prompt and three continues, each ending at the agent's limit; after the fourth
    // such end the driver stops asking and posts the notice.
    EXPECT_EQ(prompts(), (std::vector<std::string>{"go", "Continue.", "Continue.", "Continue."}));
    auto const all = messages();
    ASSERT_EQ(all.size(), 2u);
    // The four rounds run together without a break because the continues write into the same
    // message.
    EXPECT_EQ(all[0]["content"], "round goround Continue.round Continue.round Continue.");
    EXPECT_EQ(all[1]["content"], translate("en", "assistant.acp.turn_limit"));
}

TEST_F(SdkTurn, ASignInErrorClosesTheSessionAndPostsTheNotice) {
    // -32000 is the protocol's error for an agent that needs a sign-in first.
    start({{"ACP_TEST_PROMPT_ERROR", R"({"code":-32000,"message":"Authentication required"})"}});
    EXPECT_FALSE(run("go"));
    EXPECT_EQ(agent->closed, std::vector<std::string>{first.sid});
    auto const all = messages();
    // Only the notice is left, with no empty answer before it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["role"], "notice");
    // The command to run follows from the brand "claude" that start has set.
    EXPECT_NE(all[0].value("content", "").find("claude auth login"), std::string::npos);
}

TEST_F(SdkTurn, AnAgentThatExitsIsReopenedAndTheTurnRunOnce) {
    auto const once = (dir.path() / "exited").string();
    // The agent exits at a prompt while this file is missing. The reopened process gets the same
    // path, finds the file and answers.
    start({{"ACP_TEST_EXIT_ONCE", once}});
    EXPECT_FALSE(run("stream 2"));
    ASSERT_EQ(opener->started.size(), 1u);
    auto const all = messages();
    ASSERT_EQ(all.size(), 1u);  // the failed run's empty message went; the rerun's answer stayed
    EXPECT_EQ(all[0]["content"], "chunk 1chunk 2");
    // The session has taken over the id from the new process, so the next prompt goes there.
    EXPECT_EQ(session_snapshot(*session).session_id, opener->started[0].sid);
}

TEST_F(SdkTurn, AnAgentThatExitsOnEveryPromptIsReopenedOnlyOnce) {
    // Every process exits on its first prompt: the marker file is removed before each start.
    auto const once = (dir.path() / "exited").string();
    start({{"ACP_TEST_EXIT_ONCE", once}});
    std::filesystem::remove(once);
    opener->env.clear();
    // The reopened process gets another path, where no file exists yet, so it exits at its first
    // prompt just like the first one.
    opener->env.emplace_back("ACP_TEST_EXIT_ONCE", (dir.path() / "again").string());
    EXPECT_TRUE(run("stream 2"));  // the rerun failed too and left nothing
    // The rerun's failure did not lead to a second reopening.
    EXPECT_EQ(opener->started.size(), 1u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(SdkTurn, AStopWhileTheAgentIgnoresItAbandonsThePrompt) {
    start({});
    // Shortens the time an agent has to end its prompt after a stop; it has to be set before the
    // turn starts.
    turn->driver_limits.after_stop = 300ms;
    auto done = test::start(io, run_turn(std::string("silent"), turn, false));
    // Waits until the turn has taken the session, so that the stop meets a turn in progress.
    ASSERT_TRUE(test::run_until(io, [&] { return session_snapshot(*session).busy; }));
    {
        std::lock_guard lock(turn->mutex);
        // Goes through a stop by hand and in the same order as stop_turn: first the mark, under
        // the turn's mutex, then the cancel to the agent.
        turn->state.stop_requested = true;
    }
    auto cancel = [](SessionHandle s) -> Task<bool> {
        co_await session_cancel(*s);
        co_return true;
    };
    (void)test::run_async(io, cancel(session));
    ASSERT_TRUE(test::run_until(io, [&] { return done->has_value(); }, 10s));
    EXPECT_FALSE(**done);
    // The agent still holds the abandoned prompt, so its session is closed.
    EXPECT_EQ(agent->closed, std::vector<std::string>{first.sid});
    auto const all = messages();
    ASSERT_EQ(all.size(), 1u);
    // The message stays in the chat although the agent wrote nothing, marked as stopped.
    EXPECT_EQ(all[0].value("stopped", false), true);
}

}  // namespace
}  // namespace palvenor::agent
