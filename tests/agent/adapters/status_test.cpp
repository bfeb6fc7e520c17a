// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helper/agent-host/src/agent/adapters/models.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {
// Checks the status report and the model query against scripted adapters. The status is built from
// the adapter table under its lock; when the lock is taken, the last full report is returned with
// a busy mark, and building a full report also clears out dead adapters. The model query opens a
// session just to read the model list, and stops the adapter afterwards if it was started for this
// purpose and nobody else has taken it up. The coroutine here copies the spec into its frame, so
// callers can pass temporaries.
Task<std::expected<void, Error>> start(AgentStateHandle s, AgentSpec key) { co_return co_await start_adapter(*s, key); }

// Lists the keys in the order the object holds them, so that a comparison also catches a changed
// order.
std::vector<std::string> keys_of(json::Value const& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(AgentStatus, BusyCopyOrderAndDeadAdaptersDropped) {
    test::AdapterBench bench;
    {
        // Holding the lock forces the busy answer. No full report has been made yet, so the
        // initial status is what comes back.
        auto held = bench.state->adapter_lock.try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(agent_status(*bench.state).dump(),
                  R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},"capacity":{"running":0},"busy":true})");
    }
    bench.shim("codex-acp", {{"ACP_TEST_INIT_RESULT", R"({"agentInfo":{"name":"codex-test"}})"},
                             {"ACP_TEST_STDERR", R"(["ready"])"}});
    bench.shim("claude-agent-acp", {{"ACP_TEST_INIT_RESULT", R"({"agentInfo":{"name":"claude-test"}})"}});
    // The two codex specs differ in effort alone and still get an adapter each, which is why three
    // runtimes are expected below.
    ASSERT_TRUE(bench.run(start(bench.state, {"codex", "m", "low"})));
    ASSERT_TRUE(bench.run(start(bench.state, {"codex", "m", ""})));
    ASSERT_TRUE(bench.run(start(bench.state, {"claude", "opus", ""})));
    auto opened = bench.run(new_session(*bench.state, {.folder = bench.dir(), .spec = AgentSpec{"codex", "m", "low"}}));
    ASSERT_TRUE(opened);
    // Starting an adapter here is not enough to make its spec the current one. It is set by hand,
    // so that brand and agent_info describe the codex adapter and not the first in the table.
    bench.state->adapter_table.current_spec = {"codex", "m", "low"};
    auto status = agent_status(*bench.state);
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"brand", "running", "sessions", "runtimes", "mcp_server", "config",
                                                         "capacity", "agent_info", "auth_methods", "capabilities",
                                                         "last_stderr", "pending_permissions", "pending_elicitations"}));
    EXPECT_EQ(status["brand"], "codex");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["mcp_server"], "palvenor-session");
    ASSERT_EQ(status["runtimes"].size(), 3u);
    // The runtimes follow the order of the table's keys and not that of the starts: claude was
    // started last and comes first.
    EXPECT_EQ(status["runtimes"][0]["brand"], "claude");
    EXPECT_EQ(status["runtimes"][1]["model"], "m");
    EXPECT_EQ(status["runtimes"][2]["model"], "m");
    EXPECT_EQ(status["agent_info"]["name"], "codex-test");
    ASSERT_EQ(status["sessions"].size(), 1u);
    EXPECT_EQ(keys_of(status["sessions"][0]),
              (std::vector<std::string>{"id", "cwd", "modes", "models", "brand", "model", "effort", "busy", "lane"}));
    // What the adapter writes to stderr is read while the loop runs and may arrive after its
    // initialize answer, so the check is repeated until the line shows up.
    EXPECT_TRUE(test::run_until(bench.io, [&] { return agent_status(*bench.state)["last_stderr"] == json::Value::array({"ready"}); }, 20s));

    // The busy answer is the last full snapshot with "busy" last.
    auto const full = agent_status(*bench.state);
    {
        auto held = bench.state->adapter_lock.try_lock();
        auto cached = agent_status(*bench.state);
        EXPECT_EQ(cached["busy"], true);
        // With the mark removed, the cached report has to equal the full one taken just before, so
        // the mark is added to a copy of the content and replaces nothing.
        cached.erase("busy");
        EXPECT_EQ(cached, full);
    }
    // A dead adapter is dropped (and its process ended); the current spec then has none to describe.
    pid_t pid = 0;
    {
        // The block ends before the next status call, which could otherwise not take the lock and
        // would answer from its cache. The pid is kept apart because the adapter handle goes away
        // with the block.
        auto guard = bench.state->adapter_lock.try_lock();
        auto a = resident_adapter(bench.state->adapter_table, {"codex", "m", "low"});
        pid = a->process.pid();
        close_conn(*a->conn, "test");
    }
    // This call notices the closed connection and removes the adapter. Of the three runtimes,
    // claude and the codex one without an effort are left.
    status = agent_status(*bench.state);
    EXPECT_EQ(status["runtimes"].size(), 2u);
    EXPECT_EQ(status["agent_info"]["name"], "claude-test");  // the first adapter of the table
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }, 10s));
    bench.run(test::AdapterBench::stop_all(bench.state));
    status = agent_status(*bench.state);
    EXPECT_EQ(status["running"], false);
    EXPECT_FALSE(status.contains("agent_info"));
    // The opened session disappears from the report once no adapter is left to run it.
    EXPECT_TRUE(status["sessions"].empty());
}

TEST(ModelDiscovery, ThrowAwaySessionAndAFreshAdapterStopped) {
    test::AdapterBench bench;
    bench.shim("codex-acp", {{"ACP_TEST_NEW", R"({"models":{"availableModels":[{"modelId":"gpt-5"}]}})"},
                             {"ACP_TEST_INIT_RESULT", R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})"}});
    // No adapter is resident yet, so the fetch starts one, opens a session, takes the models from
    // the answer and closes the session again.
    auto models = bench.run(fetch_adapter_models(*bench.state, "codex"));
    ASSERT_TRUE(models) << models.error().text;
    EXPECT_EQ(model_ids((*models)["availableModels"]), std::vector<std::string>{"gpt-5"});
    EXPECT_EQ(bench.methods("codex-acp"), (std::vector<std::string>{"initialize", "session/new", "session/close"}));
    {
        auto guard = bench.state->adapter_lock.try_lock();
        // The adapter was started for the fetch alone and must not stay in the table.
        EXPECT_TRUE(bench.state->adapter_table.adapters.empty());
    }
    auto const records = bench.records("codex-acp");
    // The records hold one entry ahead of the method calls, so index 2 is session/new, the call
    // that carries the working folder.
    auto const cwd = records[2]["params"]["cwd"].get<std::string>();
    // The folder made for the short session is removed together with it.
    EXPECT_FALSE(std::filesystem::exists(cwd));
    // A resident adapter is reused and stays.
    ASSERT_TRUE(bench.run(start(bench.state, {"codex", "", ""})));
    ASSERT_TRUE(bench.run(fetch_adapter_models(*bench.state, "codex")));
    // One start belongs to the first fetch and one to the explicit start above. The second fetch
    // adds none, because it finds that adapter resident.
    EXPECT_EQ(bench.starts("codex-acp").size(), 2u);
    {
        auto guard = bench.state->adapter_lock.try_lock();
        EXPECT_EQ(bench.state->adapter_table.adapters.size(), 1u);
    }
    EXPECT_EQ(test::error_of(bench.run(fetch_adapter_models(*bench.state, "gemini"))), "unsupported agent brand `gemini`");
}

// An adapter that another caller takes up while a fetch of its models runs stays, with one process:
// whether the caller came while the fetch started it, or was starting it when the fetch asked.
TEST(ModelDiscovery, AnAdapterAnotherCallerTookUpMeanwhileStays) {
    struct Case {
        char const* name;
        bool fetch_first;  // the fetch starts the adapter; else the other caller does
    };
    for (auto const c : {Case{"taken up while the fetch starts it", true},
                         Case{"being started by another caller when the fetch asks", false}}) {
        SCOPED_TRACE(c.name);
        test::AdapterBench bench;
        // The adapter answers initialize once this file exists. Until then the first caller's
        // start stays open and the second caller can be brought in.
        auto const gate = bench.dir() / "answer-initialize";
        bench.shim("codex-acp", {{"ACP_TEST_INIT_MODE", "gate:" + gate.string()},
                                 {"ACP_TEST_NEW", R"({"models":{"availableModels":[{"modelId":"gpt-5"}]}})"}});
        AgentSpec const key{"codex", "", ""};
        // Each result stays empty while its task runs, and both are kept outside the lambdas so
        // that the order of the two calls can be swapped.
        std::shared_ptr<std::optional<std::expected<json::Value, Error>>> fetched;
        std::shared_ptr<std::optional<std::expected<void, Error>>> taken;
        auto fetch = [&] { fetched = test::start(bench.io, fetch_adapter_models(*bench.state, "codex")); };
        auto take = [&] { taken = test::start(bench.io, start(bench.state, key)); };
        c.fetch_first ? fetch() : take();
        // The first one's start waits for its initialize answer; the second comes meanwhile.
        ASSERT_TRUE(test::run_until(bench.io, [&] { return !bench.methods("codex-acp").empty(); }, 30s));
        c.fetch_first ? take() : fetch();
        std::ofstream(gate) << "go";
        ASSERT_TRUE(test::run_until(bench.io, [&] { return fetched->has_value() && taken->has_value(); }, 60s));
        ASSERT_TRUE(fetched->value()) << fetched->value().error().text;
        ASSERT_TRUE(taken->value()) << taken->value().error().text;
        // One start in both orders: the second caller waits for the start under way and does not
        // launch a process of its own.
        EXPECT_EQ(bench.starts("codex-acp").size(), 1u);
        auto guard = bench.state->adapter_lock.try_lock();
        // The fetch is finished by now and has had its chance to stop the adapter, so finding it
        // here shows that the other caller's claim was respected.
        auto const adapter = resident_adapter(bench.state->adapter_table, key);
        ASSERT_TRUE(adapter) << "the fetch stopped the adapter another caller had taken up";
        EXPECT_TRUE(rpc_alive(*adapter->conn));
    }
}
}  // namespace
