// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/table.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/prompt.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

// Checks the table of resident adapters, which holds one adapter for each spec of brand, model and
// effort. The first test runs the queries for eviction and live sessions on records built by hand;
// the others start scripted adapter processes and check the limit of six, the restart after a new
// Grok sign-in, the sharing of one start between callers and the current spec. Tests compare
// handles, generations and counted process starts to tell a reused adapter from a new one. The
// optional session id here names the session on whose behalf the start is made.
Task<std::expected<void, Error>> start(AgentStateHandle s, AgentSpec key, std::optional<std::string> except = {}) {
    co_return co_await start_adapter(*s, key, except);
}

std::size_t resident_count(AgentStateHandle const& s) {
    auto guard = s->adapter_lock.try_lock();
    return s->adapter_table.adapters.size();
}

// Gives nullptr when no adapter is resident under the key. A handle taken before an eviction stays
// usable, so a test can still watch the old adapter's connection close.
AdapterHandle resident(AgentStateHandle const& s, AgentSpec const& key) {
    auto guard = s->adapter_lock.try_lock();
    return resident_adapter(s->adapter_table, key);
}

// Gives the session the same id on both sides and sets no adapter generation. Tests that depend on
// the generation fill it in themselves.
AdapterSession session_of(std::string id, AgentSpec spec, bool busy) {
    AdapterSession s;
    s.session_id = s.acp_session_id = std::move(id);
    s.spec = std::move(spec);
    s.busy = busy;
    return s;
}

// A record that stands for a resident adapter in the pure queries.
AdapterHandle fake_adapter(AgentSpec key, Clock::duration idle, char const* init = "{}", std::uint64_t generation = 1) {
    auto a = std::make_shared<ResidentAdapter>();
    a->spec = std::move(key);
    // The idle time is produced by setting the last use back, so the eviction order can be tested
    // without waiting.
    a->last_used = Clock::now() - idle;
    a->init_result = json::Value::parse(init);
    a->generation = generation;
    auto [tx, rx] = AgentEvents::make();
    // There is no process behind this connection. The test that uses these records changes nothing
    // but its alive flag.
    a->conn = std::make_shared<RpcConn>(nullptr, tx, generation);
    return a;
}

// Specs that differ in effort alone are different keys, a cheap way to fill the table with
// distinct adapters.
AgentSpec codex(std::string effort) { return {"codex", "", std::move(effort)}; }


TEST(ResidentTable, EvictionOrderAndProtectedSpec) {
    AdapterTable t;
    char const* closable = R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})";
    // The four adapters are idle for 50, 40, 60 and 10 seconds. Sorting by time alone would start
    // with c, so the protections set up below are visible in the result.
    t.adapters[codex("a")] = fake_adapter(codex("a"), 50s, closable);
    t.adapters[codex("b")] = fake_adapter(codex("b"), 40s);
    t.adapters[codex("c")] = fake_adapter(codex("c"), 60s);
    t.adapters[codex("d")] = fake_adapter(codex("d"), 10s);
    t.sessions["busy"] = session_of("busy", codex("c"), true);
    t.sessions["held"] = session_of("held", codex("b"), false);
    t.sessions["held"].held = true;  // held sessions do not protect their adapter
    t.current_spec = codex("a");
    // The current spec's adapter is named here because its close capability is an object.
    EXPECT_EQ(adapter_key_if_closable(t), codex("a"));
    // a is protected as the closable current adapter, c by its busy session and d as the spec
    // passed in to be kept. That leaves b, whose held session gives it no protection.
    auto const order = eviction_order(resident_adapters(t), adapter_key_if_closable(t), codex("d"), {});
    EXPECT_EQ(order, (std::vector<AgentSpec>{codex("b")}));
    // "close": true does not count: the current spec's adapter can be evicted then.
    t.adapters[codex("a")]->init_result = json::Value::parse(R"({"agentCapabilities":{"sessionCapabilities":{"close":true}}})");
    EXPECT_EQ(adapter_key_if_closable(t), std::nullopt);
    // With no spec protected, a, b and d are listed from longest to shortest idle: 50, 40 and 10
    // seconds. c is still missing because its session is busy.
    EXPECT_EQ(eviction_order(resident_adapters(t), std::nullopt, std::nullopt, {}),
              (std::vector<AgentSpec>{codex("a"), codex("b"), codex("d")}));
    // The minimum idle time, and equal idle times in table order.
    std::vector<EvictionCandidate> c = {{codex("x"), 599900ms, false}, {codex("y"), 600s, false}, {codex("z"), 600s, false}};
    // The limit is inclusive: y and z at exactly 600 seconds are listed, while x misses it by 100
    // milliseconds.
    EXPECT_EQ(eviction_order(c, std::nullopt, std::nullopt, 600s), (std::vector<AgentSpec>{codex("y"), codex("z")}));

    // Live sessions: parked, left behind by a restart, dead, or excepted ones are not listed.
    t.sessions.clear();
    // A session is live when its generation equals that of the adapter now resident under its
    // spec. With 7 here, 0 means parked and 6 belongs to an earlier process.
    t.adapters[codex("a")]->generation = 7;
    auto live = [&](std::string id, std::uint64_t generation) {
        auto s = session_of(id, codex("a"), false);
        s.adapter_generation = generation;
        t.sessions[id] = s;
    };
    live("open", 7);
    live("parked", 0);
    live("older", 6);
    live("other", 7);
    // No adapter is resident under this spec, and the query has to pass over such a session.
    t.sessions["nokey"] = session_of("nokey", codex("q"), false);
    std::vector<std::string> ids;
    for (auto const& l : sessions_matching(t, "other")) ids.push_back(l.id);
    // Of the two sessions with generation 7, "other" is the excepted one, so "open" alone remains.
    EXPECT_EQ(ids, (std::vector<std::string>{"open"}));
    // Once the connection is dead, even a matching generation no longer makes a session live.
    t.adapters[codex("a")]->conn->alive->store(false);
    EXPECT_TRUE(sessions_matching(t, std::nullopt).empty());
}

TEST(ResidentTable, SixAtMostLongestIdleEvictedUnlessBusy) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    // Six different efforts make six keys and fill the table exactly to its limit, so no eviction
    // may have been logged up to this point.
    for (auto const* e : {"", "minimal", "low", "medium", "high", "xhigh"}) ASSERT_TRUE(bench.run(start(bench.state, codex(e))));
    EXPECT_EQ(resident_count(bench.state), 6u);
    auto lines = test::HostLogs::get().take();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto const& l) { return l.find("adapters resident") != std::string::npos; }));
    // The seventh evicts the longest idle one: the first started.
    auto const first = resident(bench.state, codex(""));
    // Another model makes a seventh key. One adapter is closed before the new one is added, and
    // the count stays at six.
    ASSERT_TRUE(bench.run(start(bench.state, {"codex", "gpt-5", ""})));
    EXPECT_EQ(resident_count(bench.state), 6u);
    EXPECT_EQ(resident(bench.state, codex("")), nullptr);
    lines = test::HostLogs::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[palvenor agent] 6 adapters resident, closing the longest-idle one (codex)"),
              lines.end());
    // The evicted adapter leaves the table at once, but its connection may close a little later,
    // so the loop has to run on until it does.
    EXPECT_TRUE(test::run_until(bench.io, [&] { return !rpc_alive(*first->conn); }, 10s));
    // Every resident adapter busy: nothing is evicted, the table grows.
    {
        auto guard = bench.state->adapter_lock.try_lock();
        int n = 0;
        // Gives each resident adapter a busy session of its own, so that no candidate for eviction
        // is left.
        for (auto const& [key, a] : bench.state->adapter_table.adapters) {
            auto id = "s" + std::to_string(n++);
            bench.state->adapter_table.sessions[id] = session_of(id, key, true);
        }
    }
    ASSERT_TRUE(bench.run(start(bench.state, {"codex", "gpt-6", ""})));
    // The limit gives way here: a running prompt is not cut off to make room, and the seventh
    // adapter is added on top.
    EXPECT_EQ(resident_count(bench.state), 7u);
    // A live adapter is reused as it is: no new process, no eviction.
    auto const before = bench.starts("codex-acp").size();
    ASSERT_TRUE(bench.run(start(bench.state, {"codex", "gpt-6", ""})));
    EXPECT_EQ(bench.starts("codex-acp").size(), before);
    EXPECT_EQ(resident_count(bench.state), 7u);
}

TEST(ResidentTable, GrokRestartsOnANewSignInUnlessBusy) {
    test::AdapterBench bench;
    bench.shim("grok");
    AgentSpec const key{"grok", "", ""};
    ASSERT_TRUE(bench.run(start(bench.state, key)));
    auto const first = resident(bench.state, key);
    // The sign-in file appears after the adapter has started, so the stamp noted at its start no
    // longer matches.
    test::write_file(bench.dir() / "grok-auth.json", "{}");
    {
        auto guard = bench.state->adapter_lock.try_lock();
        // A busy session on this adapter delays the restart, since restarting would break off its
        // prompt.
        bench.state->adapter_table.sessions["other"] = session_of("other", key, true);
    }
    ASSERT_TRUE(bench.run(start(bench.state, key)));  // another session's prompt runs: kept
    EXPECT_EQ(resident(bench.state, key), first);
    // The id passed in takes the caller's own session out of the busy check. Otherwise a session
    // that has just become busy would keep its own adapter from restarting.
    ASSERT_TRUE(bench.run(start(bench.state, key, "other")));  // the only busy one asks: restarted
    auto const second = resident(bench.state, key);
    EXPECT_NE(second, first);
    // The generation has to rise with the restart: sessions that still carry the old number then
    // no longer count as live on the new process.
    EXPECT_GT(second->generation, first->generation);
    EXPECT_EQ(bench.starts("grok").size(), 2u);
    auto const lines = test::HostLogs::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[palvenor agent] Grok Build was signed in again, restarting it on the new sign-in"),
              lines.end());
    ASSERT_TRUE(bench.run(start(bench.state, key, "other")));  // same stamp now: reused
    EXPECT_EQ(resident(bench.state, key), second);
}

TEST(ResidentTable, StartsOfOneKeyShareAProcessAndOtherKeysGoOn) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    // This adapter leaves initialize unanswered, so its start stays open for as long as the test
    // needs it.
    bench.shim("claude-agent-acp", {{"ACP_TEST_INIT_MODE", "silent"}});
    // Two requests for one key: one process.
    auto a = test::start(bench.io, start(bench.state, codex("")));
    auto b = test::start(bench.io, start(bench.state, codex("")));
    ASSERT_TRUE(test::run_until(bench.io, [&] { return a->has_value() && b->has_value(); }, 30s));
    EXPECT_TRUE(**a);
    EXPECT_TRUE(**b);
    // Both callers succeed with a single process: the second one joins the start it finds under
    // way.
    EXPECT_EQ(bench.starts("codex-acp").size(), 1u);

    // While one key's initialize is held, another key opens a session and prompts.
    auto held = test::start(bench.io, start(bench.state, {"claude", "", ""}));
    // Waits until initialize has arrived, so that the claude start is really in progress while the
    // codex calls below are made.
    ASSERT_TRUE(test::run_until(bench.io, [&] { return bench.methods("claude-agent-acp").size() == 1; }, 30s));
    auto opened = bench.run(new_session(*bench.state, {.folder = bench.dir(), .spec = AgentSpec{"codex", "", ""}}));
    ASSERT_TRUE(opened) << opened.error().text;
    auto const sid = (*opened)["session_id"].get<std::string>();
    auto answered = bench.run(send_prompt(*bench.state, sid, "stream 1"));
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ((*answered)["stopReason"], "end_turn");
    // Still open after a whole session and prompt on the other key, which shows that a waiting
    // start does not keep the table locked.
    EXPECT_FALSE(held->has_value());
    // Stopping every adapter ends the start in flight too.
    bench.run(test::AdapterBench::stop_all(bench.state));
    ASSERT_TRUE(test::run_until(bench.io, [&] { return held->has_value(); }, 10s));
    // The waiting caller gets an error that names the stop, and is not left hanging until some
    // time limit.
    EXPECT_EQ(test::error_of(**held), "agent initialize failed: the agent adapters were stopped");
    EXPECT_EQ(resident_count(bench.state), 0u);
}

TEST(ResidentTable, TwoEntryCallsForOneBrandAtOnceStartOneAdapter) {
    struct Case {
        char const* name;
        bool first_by_brand;
        bool second_by_brand;
    };
    // A call by spec and a call by brand must end up at the same key. If they filled in the
    // missing model differently, two adapters would be started.
    Case const cases[] = {{"two specs", false, false}, {"two brands", true, true}, {"a spec and a brand", false, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::AdapterBench bench;
        auto const gate = bench.dir() / "initialize-gate";
        bench.shim("claude-agent-acp", {{"ACP_TEST_INIT_MODE", "gate:" + gate.string()},
                                        {"ACP_TEST_INIT_RESULT", R"({"agentInfo":{"name":"claude-test"}})"}});
        auto call = [&](bool by_brand) {
            // Creates the task for one of the two entry points. Both give the adapter's initialize
            // result, so the checks below can treat their answers alike.
            return test::start(bench.io, by_brand ? ensure_brand_adapter(*bench.state, "claude")
                                                  : ensure_spec_adapter(*bench.state, AgentSpec{"claude", "", ""}));
        };
        auto first = call(c.first_by_brand);
        auto second = call(c.second_by_brand);
        // The first start waits in initialize, the second call for its outcome.
        ASSERT_TRUE(test::run_until(bench.io, [&] { return bench.methods("claude-agent-acp").size() == 1; }, 30s));
        // Neither call may return early: the second one must not report success for an adapter
        // that has not answered initialize yet.
        EXPECT_FALSE(first->has_value());
        EXPECT_FALSE(second->has_value());
        test::write_file(gate, "");
        ASSERT_TRUE(test::run_until(bench.io, [&] { return first->has_value() && second->has_value(); }, 30s));
        // Both callers receive the full initialize result, including the one that merely waited
        // for it.
        for (auto const* answer : {&**first, &**second}) {
            ASSERT_TRUE(*answer) << answer->error().text;
            EXPECT_EQ((**answer)["agentInfo"]["name"], "claude-test");
        }
        EXPECT_EQ(bench.starts("claude-agent-acp").size(), 1u);
        EXPECT_EQ(resident_count(bench.state), 1u);
        // The spec was asked for without a model, and fable was filled in before it became the
        // current one.
        EXPECT_EQ(bench.state->adapter_table.current_spec, (AgentSpec{"claude", "fable", ""}));
    }
}

TEST(ResidentTable, EntryPointsSetTheCurrentSpec) {
    test::AdapterBench bench;
    bench.shim("claude-agent-acp", {{"ACP_TEST_INIT_RESULT", R"({"agentInfo":{"name":"claude-test"}})"}});
    bench.shim("codex-acp");
    // Without a spec the entry point falls back to claude with its default model.
    auto init = bench.run(ensure_spec_adapter(*bench.state, std::nullopt));
    ASSERT_TRUE(init) << init.error().text;
    EXPECT_EQ((*init)["agentInfo"]["name"], "claude-test");
    EXPECT_EQ(bench.state->adapter_table.current_spec, (AgentSpec{"claude", "fable", ""}));
    ASSERT_TRUE(bench.run(ensure_spec_adapter(*bench.state, AgentSpec{"claude", "opus", "high"})));
    // Asking for a brand that is already current keeps the chosen model and effort, so opus and
    // high are not reset to the defaults.
    ASSERT_TRUE(bench.run(ensure_brand_adapter(*bench.state, "claude")));
    EXPECT_EQ(bench.state->adapter_table.current_spec, (AgentSpec{"claude", "opus", "high"}));
    // Changing to another brand drops the old model and effort, as they belonged to claude.
    ASSERT_TRUE(bench.run(ensure_brand_adapter(*bench.state, "codex")));
    EXPECT_EQ(bench.state->adapter_table.current_spec, (AgentSpec{"codex", "", ""}));
    // Brand names are compared with their case. A refused name leaves the current spec as it was.
    EXPECT_EQ(test::error_of(bench.run(ensure_brand_adapter(*bench.state, "Codex"))), "unsupported agent brand `Codex`");
    EXPECT_EQ(bench.state->adapter_table.current_spec, (AgentSpec{"codex", "", ""}));
    EXPECT_EQ(test::error_of(bench.run(ensure_spec_adapter(*bench.state, AgentSpec{"gemini", "", ""}))),
              "unsupported agent brand `gemini`");
    // A failed start leaves the spec it asked for.
    auto const last = bench.state->adapter_table.last_generation;
    // No cursor adapter was set up in this bench, so the start fails. The spec is recorded before
    // the start is tried, which is why it stays.
    EXPECT_FALSE(bench.run(ensure_spec_adapter(*bench.state, AgentSpec{"cursor", "", ""})));
    EXPECT_EQ(bench.state->adapter_table.current_spec, (AgentSpec{"cursor", "", ""}));
    // The failed start used up no generation number.
    EXPECT_EQ(bench.state->adapter_table.last_generation, last);
}
}  // namespace
