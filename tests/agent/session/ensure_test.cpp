// ctest-label: sessions agent
// Ensuring a session before a request: reloading or recovering it after its adapter died, the prompt
// and mode paths over it, and the routing of session updates (aliases, subagents).
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/prompt.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "tests/agent/session/session_bench.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// The empty fields leave everything but the brand unset; the tests that need another adapter write
// their own spec.
AgentSpec const kCodex{"codex", "", ""};

// One complete JSON object, so tests can splice it in after a "modes" key. It starts in "default",
// so an entry that later says "plan" proves that something changed or restored the mode.
char const* const kModes =
    R"({"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]})";

std::string open_one(test::AdapterBench& bench, AgentSpec spec = kCodex) { return test::open_session(bench, spec); }
AdapterSession entry(AgentStateHandle const& s, std::string const& id) { return test::session_entry(s, id); }
// The spec is fixed to kCodex, so this suits sessions opened with the default spec of open_one and
// not those of another brand.
void kill_adapter(test::AdapterBench& bench, std::string const& program) { test::kill_adapter(bench, program, kCodex); }

// Both parameters are taken by value, so the coroutine frame owns the handle and the id. The inner
// call receives only a reference to the state, and TwoEnsuresOfAParkedSessionReopenItOnce starts
// two of these before it runs the loop.
Task<std::expected<SessionConn, Error>> ensure(AgentStateHandle s, std::string id) {
    co_return co_await ensure_agent_session(*s, std::move(id));
}

json::Value routed(AgentStateHandle const& s, char const* params) {
    return route_session_update(*s, json::Value::parse(params));
}


// Compares the number of recorded requests before and after the ensure: a live session must cost
// the adapter nothing. An id that was never opened gets an error that tells the user what to do.
TEST(EnsureSession, AnOpenSessionIsAnsweredWithoutARequest) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    auto const id = open_one(bench);
    // Taken after the open, so initialize and session/new are already in the count.
    auto const count = bench.methods("codex-acp").size();
    auto ensured = bench.run(ensure(bench.state, id));
    ASSERT_TRUE(ensured) << ensured.error().text;
    EXPECT_EQ(ensured->acp_session_id, id);
    EXPECT_EQ(bench.methods("codex-acp").size(), count);
    auto missing = bench.run(ensure(bench.state, "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "unknown agent session - open the chat again");
}

TEST(EnsureSession, ReloadsAfterTheAdapterDiedDroppingTheReplayAndRestoringTheMode) {
    test::AdapterBench bench;
    // The answers to session/new and session/load both name "default" as the current mode, and
    // only the first carries models. After the reload, "plan" can therefore come only from what
    // the host remembered, and so can the models.
    bench.shim("codex-acp", {{"ACP_TEST_NEW", std::string(R"({"modes":)") + kModes + R"(,"models":{"m":1}})"},
                             {"ACP_TEST_LOAD", std::string(R"({"modes":)") + kModes + "}"},
                             {"ACP_TEST_LOAD_REPLAY", "3"}});
    auto const id = open_one(bench);
    // The id and the handle go in as parameters because a coroutine copies those into its frame;
    // captures would stay in the lambda object. The mode is noted before the kill, so the entry
    // holds "plan" when the reload begins.
    bench.run([](AgentStateHandle s, std::string id) -> Task<int> {
        co_await note_current_mode(*s, id, "plan");
        co_return 0;
    }(bench.state, id));
    kill_adapter(bench, "codex-acp");
    // No ensure is called here: send_prompt has to find out itself that the adapter is gone and
    // reopen the session first.
    auto answered = bench.run(send_prompt(*bench.state, id, "stream 1"));
    ASSERT_TRUE(answered) << answered.error().text;
    auto const methods = bench.methods("codex-acp");
    // The records span both adapter processes: the first two requests went to the one that was
    // killed, the other four to its successor. The mode has to be set after the load, whose answer
    // says "default", and before the prompt, which should already run in "plan".
    EXPECT_EQ(methods, (Strings{"initialize", "session/new", "initialize", "session/load", "session/set_mode",
                                "session/prompt"}));
    std::vector<std::string> keys;
    auto const loads = test::sent_params(bench, "codex-acp", "session/load");
    ASSERT_EQ(loads.size(), 1u);
    auto const& load = loads[0];
    for (auto const& [k, v] : load.items()) keys.push_back(k);
    // The whole key list is compared, so an extra member in the load request fails the test as
    // well as a missing one.
    EXPECT_EQ(keys, (Strings{"cwd", "mcpServers", "sessionId"}));
    EXPECT_EQ(load["sessionId"], id);
    auto const e = entry(bench.state, id);
    EXPECT_EQ(e.acp_session_id, id);
    // The load answer has no models, so the ones from session/new must survive it.
    EXPECT_EQ(e.models, json::Value::parse(R"({"m":1})"));
    EXPECT_EQ(current_mode_id(e.modes), "plan");
    // The history the adapter replayed never reaches the host; the prompt's own update does.
    auto const seen = test::events_until(bench.io, bench.events, [](auto const& lines) {
        // The prompt's own chunk comes after the load, so once it has arrived any replayed line
        // that was let through would be among the collected lines too. Without this wait the check
        // below could pass just because nothing had come yet.
        return std::any_of(lines.begin(), lines.end(), [](auto const& l) { return l.find("chunk 1") != std::string::npos; });
    }, 20s);
    for (auto const& line : seen) EXPECT_EQ(line.find("history"), std::string::npos) << line;
}

// When the adapter cannot load, the host opens a new adapter session and keeps the old id for its
// own callers. Null and the text "true" do not count as the ability to load, so session/load is
// not even tried; in the third case it is tried, fails, and session/new follows.
TEST(EnsureSession, WithoutLoadingRecoversUnderTheStableId) {
    struct Case {
        char const* caps;
        char const* fail;
        Strings reopen;
    } const cases[] = {
        {R"({"loadSession":null})", "", {"session/new"}},
        {R"({"loadSession":"true"})", "", {"session/new"}},
        {"{}", "session/load", {"session/load", "session/new"}},
    };
    for (auto const& c : cases) {
        test::AdapterBench bench;
        // The ids file carries the count over the restart, so the second process answers "sess-2".
        // If it began again with the first id, the stable id and the adapter's id would be equal
        // and the alias could not be seen.
        bench.shim("codex-acp", {{"ACP_TEST_CAPS", c.caps},
                                 {"ACP_TEST_FAIL", c.fail},
                                 {"ACP_TEST_IDS_FILE", (bench.dir() / "ids").string()}});
        auto const id = open_one(bench);
        kill_adapter(bench, "codex-acp");
        // Empties the log, so the check further down sees only what was logged after the adapter
        // died.
        test::HostLogs::get().take();
        auto answered = bench.run(send_prompt(*bench.state, id, "stream 1"));
        ASSERT_TRUE(answered) << answered.error().text;
        // For the third case this builds initialize, session/new, initialize, session/load,
        // session/new, session/prompt: the first open, then the restart with the failed load and
        // the recovery.
        Strings want = {"initialize", "session/new", "initialize"};
        want.insert(want.end(), c.reopen.begin(), c.reopen.end());
        want.push_back("session/prompt");
        EXPECT_EQ(bench.methods("codex-acp"), want) << c.caps;
        auto const e = entry(bench.state, id);
        // The entry stays under the id the callers know, while acp_session_id moves on to the one
        // the new adapter process understands.
        EXPECT_EQ(e.session_id, id);
        EXPECT_EQ(e.acp_session_id, "sess-2");
        {
            // The map is read under its own mutex, and the block ends the lock before
            // route_session_update needs the same aliases below.
            std::lock_guard lock(bench.state->aliases_mutex);
            EXPECT_EQ(bench.state->session_aliases.at("sess-2"), id);
        }
        // A failed load logs nothing.
        for (auto const& l : test::HostLogs::get().take()) EXPECT_EQ(l.find("session/load"), std::string::npos) << l;
        // The prompt went to the new id; its update, routed, names the stable id.
        auto const prompt = bench.records("codex-acp").back();
        EXPECT_EQ(prompt["params"]["sessionId"], "sess-2");
        auto const seen = test::events_until(bench.io, bench.events, [](auto const& lines) {
            return std::any_of(lines.begin(), lines.end(), [](auto const& l) { return l.find("chunk 1") != std::string::npos; });
        }, 20s);
        ASSERT_FALSE(seen.empty());
        auto const line = seen.back();
        // An event line is a word, a space and the JSON params, so everything after the first
        // space is parsed.
        auto params = json::Value::parse(line.substr(line.find(' ') + 1));
        // The event itself still carries the adapter's id. The stable id appears only once
        // route_session_update has looked up the alias, so whoever passes events on has to route
        // them first.
        EXPECT_EQ(params["sessionId"], "sess-2");
        EXPECT_EQ(route_session_update(*bench.state, params)["sessionId"], id);
    }
}

// The adapter restarts well but session/new gives no usable answer: once an id that is a number,
// once an error. The caller gets the reason, and the stored entry must look as it did before the
// attempt.
TEST(EnsureSession, RecoveryFailuresLeaveTheEntry) {
    struct Case {
        std::map<std::string, std::string> cues;
        char const* error;
    };
    std::vector<Case> const cases = {
        {{{"ACP_TEST_NEW", R"({"sessionId":42})"}}, "agent returned no sessionId on recovery"},
        {{{"ACP_TEST_FAIL", "session/new"}}, "agent error -32603: session/new failed on cue"},
    };
    for (auto const& c : cases) {
        test::AdapterBench bench;
        // Loading is off from the start, so recovery goes straight to session/new, the request
        // that the cases spoil.
        bench.shim("codex-acp", {{"ACP_TEST_CAPS", R"({"loadSession":false})"}});
        auto const id = open_one(bench);
        auto const before = entry(bench.state, id);
        // The next start of the adapter answers session/new as the case says.
        auto cues = c.cues;
        // Given again so that the restarted adapter cannot load either; otherwise session/load
        // could succeed and the spoiled session/new would never be reached.
        cues["ACP_TEST_CAPS"] = R"({"loadSession":false})";
        bench.shim("codex-acp", cues);
        kill_adapter(bench, "codex-acp");
        auto ensured = bench.run(ensure(bench.state, id));
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error().text, c.error);
        auto const after = entry(bench.state, id);
        EXPECT_EQ(after.acp_session_id, before.acp_session_id);
        // A changed generation would mark the session as live on the new adapter, although that
        // adapter never opened it.
        EXPECT_EQ(after.adapter_generation, before.adapter_generation);
    }
}

// Parks the session, then ensures it twice at once. The second caller has to share the first one's
// reload, or find it done, instead of sending a load of its own.
TEST(EnsureSession, TwoEnsuresOfAParkedSessionReopenItOnce) {
    test::AdapterBench bench;
    // Holding back the answer to session/load keeps the first ensure under way while the second
    // one arrives.
    bench.shim("codex-acp", {{"ACP_TEST_DELAY", "session/load:500"}});
    auto const id = open_one(bench);
    bench.run([](AgentStateHandle s, std::string id) -> Task<int> {
        co_await release_adapter_session(*s, id);
        co_return 0;
    }(bench.state, id));
    auto a = test::start(bench.io, ensure(bench.state, id));
    auto b = test::start(bench.io, ensure(bench.state, id));
    // has_value() here means that the coroutine has finished, not that it succeeded. The success
    // is in the inner expected, which the two lines below read through the double dereference.
    ASSERT_TRUE(test::run_until(bench.io, [&] { return a->has_value() && b->has_value(); }, 30s));
    ASSERT_TRUE(**a) << (*a)->error().text;
    ASSERT_TRUE(**b) << (*b)->error().text;
    auto const methods = bench.methods("codex-acp");
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/load"), 1);
}

TEST(EnsureSession, ReopeningParksTheLongestIdleBeyondThree) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    Strings ids;
    // The fifth open finds four others live and parks ids[0]; the sixth finds ids[1] to ids[4] and
    // parks ids[1]. A parked session has the generation 0.
    for (int i = 0; i < 6; ++i) ids.push_back(open_one(bench));
    // Six opened: each open parks down to three others, so ids[0] and ids[1] are parked.
    EXPECT_EQ(entry(bench.state, ids[0]).adapter_generation, 0u);
    EXPECT_EQ(entry(bench.state, ids[1]).adapter_generation, 0u);
    {
        // try_lock does not suspend, so it can be used in a test body that is no coroutine. The
        // block gives the lock back before the ensure below needs the table.
        auto guard = bench.state->adapter_lock.try_lock();
        bench.state->adapter_table.sessions.at(ids[2]).busy = true;  // busy: neither counted nor parked
    }
    // Drops the lines that the six opens logged about parking, so the search at the end finds only
    // what the ensures did.
    test::HostLogs::get().take();
    ASSERT_TRUE(bench.run(ensure(bench.state, ids[0])));
    // Others live and idle: ids[3..5] (three), so nothing more is parked; ids[2] is busy.
    EXPECT_NE(entry(bench.state, ids[2]).adapter_generation, 0u);
    for (int i = 3; i < 6; ++i) EXPECT_NE(entry(bench.state, ids[i]).adapter_generation, 0u) << i;
    // ids[0] was reopened a moment ago, so it is the most recently used of the four others and
    // ids[3] has been idle longest. The four are also the number in the expected log line.
    ASSERT_TRUE(bench.run(ensure(bench.state, ids[1])));
    // Now ids[0], ids[3..5] are live and idle besides ids[1]: the longest idle (ids[3]) is parked.
    EXPECT_EQ(entry(bench.state, ids[3]).adapter_generation, 0u);
    auto const lines = test::HostLogs::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[palvenor agent] 4 idle sessions live, parking the longest-idle one (" + ids[3] + ")"),
              lines.end());
}

// The codex session has modes from its adapter, so a switch must send session/set_mode. The cursor
// session has the host's own modes, so a switch changes the entry and sends nothing.
TEST(SessionModes, SwitchSendsOnlyForAdapterModes) {
    test::AdapterBench bench;
    auto const ids = (bench.dir() / "ids").string();  // one count: no two adapters give one id
    bench.shim("codex-acp", {{"ACP_TEST_NEW", std::string(R"({"modes":)") + kModes + "}"}, {"ACP_TEST_IDS_FILE", ids}});
    bench.shim("agent", {{"ACP_TEST_IDS_FILE", ids}});
    auto const codex = open_one(bench);
    auto const cursor = open_one(bench, AgentSpec{"cursor", "", ""});
    auto switched = bench.run(switch_session_mode(*bench.state, codex, "plan"));
    ASSERT_TRUE(switched) << switched.error().text;
    EXPECT_EQ(bench.methods("codex-acp").back(), "session/set_mode");
    // Compared as text, so the order of the members counts too.
    EXPECT_EQ(compact_json(test::sent_params(bench, "codex-acp", "session/set_mode").back()),
              R"({"sessionId":")" + codex + R"(","modeId":"plan"})");
    EXPECT_EQ(current_mode_id(entry(bench.state, codex).modes), "plan");
    // The host's own modes: only recorded.
    auto const sent = bench.methods("agent").size();
    auto recorded = bench.run(switch_session_mode(*bench.state, cursor, "ask"));
    ASSERT_TRUE(recorded);
    // With no adapter answer to hand back, a recorded switch answers with an empty object.
    EXPECT_EQ(*recorded, json::Value::object());
    EXPECT_EQ(bench.methods("agent").size(), sent);
    EXPECT_EQ(current_mode_id(entry(bench.state, cursor).modes), "ask");
    // Unknown: as with adapter modes, the ensure reports it.
    auto unknown = bench.run(switch_session_mode(*bench.state, "nope", "plan"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "unknown agent session - open the chat again");
}

// The new mode may be stored only after the adapter has accepted it. Here it refuses, and the
// entry must still name the mode the adapter is really in.
TEST(SessionModes, AFailedSwitchKeepsTheMode) {
    test::AdapterBench bench;
    bench.shim("codex-acp", {{"ACP_TEST_NEW", std::string(R"({"modes":)") + kModes + "}"}, {"ACP_TEST_FAIL", "session/set_mode"}});
    auto const id = open_one(bench);
    auto switched = bench.run(switch_session_mode(*bench.state, id, "plan"));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text, "agent error -32603: session/set_mode failed on cue");
    EXPECT_EQ(current_mode_id(entry(bench.state, id).modes), "default");
}

// The entry is put straight into the table, with no adapter behind it. A switch between the host's
// own modes must work without starting one, as no program is there to start.
TEST(SessionModes, AHostModeSessionNeedsNoAdapter) {
    test::AdapterBench bench;  // no program at all
    {
        auto guard = bench.state->adapter_lock.try_lock();
        AdapterSession s;
        s.session_id = s.acp_session_id = "s1";
        s.spec = AgentSpec{"cursor", "", ""};
        s.modes = client_mode_surface("cursor");
        bench.state->adapter_table.sessions["s1"] = s;
    }
    auto recorded = bench.run(switch_session_mode(*bench.state, "s1", "plan"));
    ASSERT_TRUE(recorded) << recorded.error().text;
    EXPECT_EQ(current_mode_id(entry(bench.state, "s1").modes), "plan");
    auto guard = bench.state->adapter_lock.try_lock();
    // An empty adapter table shows that the switch did not even try a start.
    EXPECT_TRUE(bench.state->adapter_table.adapters.empty());
}

// The steps share one state and build on each other: C can be routed to P only after P has named
// it, and G only after C has. Their order must stay as it is.
TEST(RouteSessionUpdate, AliasesChildrenAndGrandchildren) {
    test::AdapterBench bench;
    {
        std::lock_guard lock(bench.state->aliases_mutex);
        bench.state->session_aliases["new-P"] = "P";
    }
    struct Step {
        char const* in;
        char const* out;
    } const steps[] = {
        // An alias becomes the stable id, in place.
        {R"({"sessionId":"new-P","update":{"sessionUpdate":"agent_message_chunk"}})",
         R"({"sessionId":"P","update":{"sessionUpdate":"agent_message_chunk"}})"},
        // P names its child C; C's work goes to P.
        {R"({"sessionId":"new-P","update":{"sessionUpdate":"subagent_update","sessionId":"C","state":"running"}})",
         R"({"sessionId":"P","update":{"sessionUpdate":"subagent_update","sessionId":"C","state":"running"}})"},
        {R"({"sessionId":"C","update":{"sessionUpdate":"tool_call"}})",
         R"({"sessionId":"P","update":{"sessionUpdate":"tool_call"},"childSessionId":"C"})"},
        // C's own child G goes to the top parent P.
        {R"({"sessionId":"C","update":{"sessionUpdate":"subagent_update","sessionId":"G","state":{"state":"requires_action"}}})",
         R"({"sessionId":"P","update":{"sessionUpdate":"subagent_update","sessionId":"G","state":{"state":"requires_action"}},"childSessionId":"C"})"},
        {R"({"sessionId":"G","update":{"sessionUpdate":"tool_call"}})",
         R"({"sessionId":"P","update":{"sessionUpdate":"tool_call"},"childSessionId":"G"})"},
        // Itself as its child, or no child id: nothing recorded.
        {R"({"sessionId":"Q","update":{"sessionUpdate":"subagent_update","sessionId":"Q","state":"running"}})",
         R"({"sessionId":"Q","update":{"sessionUpdate":"subagent_update","sessionId":"Q","state":"running"}})"},
        {R"({"sessionId":"Q","update":{"sessionUpdate":"subagent_update","sessionId":"","state":"running"}})",
         R"({"sessionId":"Q","update":{"sessionUpdate":"subagent_update","sessionId":"","state":"running"}})"},
        // Malformed: passed on.
        {R"({"sessionId":7,"update":{}})", R"({"sessionId":7,"update":{}})"},
        {R"({"update":{}})", R"({"update":{}})"},
    };
    // The text comparison also fixes the layout: sessionId is replaced where it stands and
    // childSessionId is added at the end.
    for (auto const& s : steps) EXPECT_EQ(compact_json(routed(bench.state, s.in)), s.out) << s.in;
    std::lock_guard lock(bench.state->parents_mutex);
    auto const& children = bench.state->child_sessions;
    // The two entries are C and G. The updates of Q, naming itself or an empty id, must leave
    // none.
    EXPECT_EQ(children.size(), 2u);
    // G was named by C but is stored under P. Parents are resolved when the entry is made, so a
    // deeper child still reaches the session the user sees.
    EXPECT_EQ(children.at("G").parent, "P");
    EXPECT_TRUE(children.at("G").running);
}

TEST(RouteSessionUpdate, RunningStatesAndPruning) {
    test::AdapterBench bench;
    // The params are put together as plain text, so child and state must not need JSON escaping.
    auto update = [&](std::string const& child, std::string const& state) {
        routed(bench.state, (R"({"sessionId":"P","update":{"sessionUpdate":"subagent_update","sessionId":")" + child +
                             R"(","state":")" + state + R"("}})").c_str());
    };
    // at() throws for a child that is not in the table, so a missing entry fails the test instead
    // of reading as "not running".
    auto running = [&](std::string const& child) {
        std::lock_guard lock(bench.state->parents_mutex);
        return bench.state->child_sessions.at(child).running;
    };
    auto count = [&] {
        std::lock_guard lock(bench.state->parents_mutex);
        return bench.state->child_sessions.size();
    };
    update("C", "completed");  // a new entry runs whatever the state
    EXPECT_TRUE(running("C"));
    // The steps share one entry, so each state replaces the one before. "running" stands before
    // "unknown" so that the latter has to turn a true into a false.
    for (auto const& [state, now] : std::vector<std::pair<char const*, bool>>{
             {"idle", false}, {"completed", false}, {"running", true}, {"unknown", false}, {"requires_action", true}}) {
        update("C", state);
        EXPECT_EQ(running("C"), now) << state;
    }
    // 513 entries, 10 of them not running: the next accepted update prunes those 10 and the child it
    // names when that one goes idle.
    auto fill = [&](int stopped) {
        std::lock_guard lock(bench.state->parents_mutex);
        bench.state->child_sessions.clear();
        // Entries k0 up to k(stopped - 1) are not running and the rest are: fill(10) stops k0 to
        // k9, fill(0) stops none.
        for (int i = 0; i < 513; ++i) bench.state->child_sessions["k" + std::to_string(i)] = {"P", i >= stopped};
    };
    fill(10);
    update("k100", "idle");
    // 513 entries less the ten stopped ones and k100, which was running until this update, leave
    // 502.
    EXPECT_EQ(count(), 502u);
    // All running: nothing goes, and the table grows.
    fill(0);
    update("new", "running");
    // The 513 running entries stay and "new" is added, so the size alone never costs a running
    // child its entry.
    EXPECT_EQ(count(), 514u);
}

// The session is released and then reloaded on a connection that has already seen an MCP report
// for it. The reload must not take that old report for its own.
TEST(EnsureSession, AReloadedGrokSessionWaitsForAFreshMcpReport) {
    auto limits = test::fast_limits();
    // Far longer than the delay of the report, so the wait ends through the report and not by
    // running out.
    limits.grok_mcp = 20s;
    test::AdapterBench bench(limits);
    // The cached sign-in is needed for the session to open at all; the second cue makes each
    // report come late.
    bench.shim("grok", {{"ACP_TEST_INIT_RESULT", R"({"authMethods":[{"id":"cached_token","name":"Cached"}]})"},
                        {"ACP_TEST_GROK_MCP_LATE", "1500"}});
    auto const id = open_one(bench, AgentSpec{"grok", "", ""});
    bench.run([](AgentStateHandle s, std::string id) -> Task<int> {
        co_await release_adapter_session(*s, id);
        co_return 0;
    }(bench.state, id));
    test::HostLogs::get().take();
    // The first open's report is still in the connection's set; the reload waits for its own.
    auto const began = Clock::now();
    ASSERT_TRUE(bench.run(ensure(bench.state, id)));
    // Had the old report counted, the ensure would have returned well before the late one arrived.
    EXPECT_GE(Clock::now() - began, 1500ms);
    EXPECT_EQ(bench.methods("grok").back(), "session/load");
    // This line is logged when the wait is given up, so its absence shows that the report really
    // came.
    for (auto const& l : test::HostLogs::get().take()) EXPECT_EQ(l.find("Grok Build had not connected"), std::string::npos) << l;
}
}  // namespace
