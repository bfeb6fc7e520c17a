// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/sessions.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// Drives agent sessions through opening, parking, reopening and dropping against a scripted
// adapter, then compares the methods that adapter received, the session table and the alias map.
// The small coroutines below wrap the calls so that a test can run them to the end or leave them
// waiting. Parking keeps a session's entry but takes its adapter generation to 0, and reopening
// has to bring the session back by a load or by a new adapter session. The last tests check the
// choice of which idle sessions to park and a few helpers that work on plain values.
AgentSpec const kCodex{"codex", "", ""};

// The arguments are taken by value because a coroutine keeps copies of those in its frame, while a
// reference to a caller's temporary would dangle after the first suspension. A failed start is
// returned as it is, and the session is then not opened.
Task<std::expected<void, Error>> reopen(AgentStateHandle s, std::string id) {
    if (auto started = co_await start_adapter(*s, kCodex, id); !started) co_return started;
    co_return co_await open_agent_session(*s, kCodex, id);
}
// The 0 carries no information: the tests judge a release by the session table and by the methods
// the adapter received.
Task<int> park(AgentStateHandle s, std::string id) {
    co_await release_adapter_session(*s, id);
    co_return 0;
}
Task<int> drop(AgentStateHandle s, std::string id) {
    co_await drop_agent_session(*s, id);
    co_return 0;
}

// A failed open is recorded with EXPECT and answered with an empty id, since the ASSERT macros
// return without a value and cannot be used in a function that returns one.
std::string open_one(test::AdapterBench& bench) {
    auto opened = bench.run(new_session(*bench.state, {.folder = bench.dir(), .spec = kCodex}));
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? (*opened)["session_id"].get<std::string>() : std::string();
}

// Returns a copy, so the caller can go on reading it after the lock is released. try_lock does not
// wait, so call this at a point where no task holds the adapter lock. An unknown id makes at()
// throw.
AdapterSession entry(AgentStateHandle const& s, std::string const& id) {
    auto guard = s->adapter_lock.try_lock();
    return s->adapter_table.sessions.at(id);
}

// The adapter reports default as current here, so a session that was in plan before can be told
// apart from one that merely took over what the adapter says.
char const* const kModes =
    R"({"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]})";


// The capability has to be the JSON boolean true. The text "true" and null count as no, and the
// session is then reopened with session/new.
TEST(AdapterSessions, LoadOnlyWhenTheAdapterSaysTrue) {
    struct Case {
        char const* caps;
        char const* reopen_with;
    } const cases[] = {
        {R"({"loadSession":true})", "session/load"},
        {R"({"loadSession":false})", "session/new"},
        {R"({"loadSession":"true"})", "session/new"},
        {R"({"loadSession":null})", "session/new"},
    };
    for (auto const& c : cases) {
        test::AdapterBench bench;
        bench.shim("codex-acp", {{"ACP_TEST_CAPS", c.caps}});
        auto const id = open_one(bench);
        bench.run(park(bench.state, id));
        // The entry outlives parking; generation 0 marks that no running adapter holds the session
        // now.
        EXPECT_EQ(entry(bench.state, id).adapter_generation, 0u);
        ASSERT_TRUE(bench.run(reopen(bench.state, id)));
        // There is one initialize in the list because parking releases the session and not the
        // adapter: the start inside reopen finds the same adapter still resident.
        EXPECT_EQ(bench.methods("codex-acp"), (Strings{"initialize", "session/new", c.reopen_with})) << c.caps;
        EXPECT_NE(entry(bench.state, id).adapter_generation, 0u);
    }
}

TEST(AdapterSessions, AFailedLoadOpensANewSessionUnderAnAlias) {
    test::AdapterBench bench;
    // The load is made to fail, so the expected methods show both attempts: session/load first,
    // then session/new as the fallback.
    bench.shim("codex-acp", {{"ACP_TEST_FAIL", "session/load"}, {"ACP_TEST_NEW", R"({"models":{"availableModels":[]}})"}});
    auto const id = open_one(bench);
    bench.run(park(bench.state, id));
    ASSERT_TRUE(bench.run(reopen(bench.state, id)));
    EXPECT_EQ(bench.methods("codex-acp"), (Strings{"initialize", "session/new", "session/load", "session/new"}));
    auto const e = entry(bench.state, id);
    // The session keeps the id it was opened under, while the adapter's own id for it becomes
    // sess-2. The alias leads from the adapter's id back to the first one.
    EXPECT_EQ(e.session_id, id);
    EXPECT_EQ(e.acp_session_id, "sess-2");
    EXPECT_EQ(bench.state->session_aliases.at("sess-2"), id);
    // Dropping the session removes the aliases that point to it.
    bench.state->session_aliases["unrelated"] = "someone-else";
    bench.run(drop(bench.state, id));
    // The unrelated alias has to survive: aliases are removed by the session they point to, and
    // the map is not simply cleared.
    EXPECT_EQ(bench.state->session_aliases, (std::map<std::string, std::string>{{"unrelated", "someone-else"}}));
}

TEST(AdapterSessions, ASessionDroppedDuringItsRecoveryIsClosedAndGetsNoAlias) {
    test::AdapterBench bench;
    // While this file is absent the adapter holds back its answer to session/new, which lets the
    // test act in the middle of a reopen. With loadSession false the reopen goes straight to
    // session/new.
    auto const gate = bench.dir() / "new.gate";
    bench.shim("codex-acp", {{"ACP_TEST_CAPS", R"({"loadSession":false,"sessionCapabilities":{"close":{}}})"},
                             {"ACP_TEST_GATE", "session/new:" + gate.string()}});
    // The gate is open for the first session and is taken away before the reopen, so that just the
    // second session/new hangs.
    std::ofstream(gate).put('\n');
    auto const id = open_one(bench);
    bench.run(park(bench.state, id));
    std::filesystem::remove(gate);
    auto const reopened = test::start(bench.io, reopen(bench.state, id));
    // Waits until the second request has reached the adapter. Without this the drop could come
    // before the recovery had asked for a session, and the case in question would not arise.
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        auto const m = bench.methods("codex-acp");
        return std::count(m.begin(), m.end(), "session/new") == 2;
    }, 20s)) << testing::PrintToString(bench.methods("codex-acp"));
    bench.run(drop(bench.state, id));
    std::ofstream(gate).put('\n');
    ASSERT_TRUE(test::run_until(bench.io, [&] { return reopened->has_value(); }, 20s));
    // The reopen itself still reports success, although its session was dropped in the meantime.
    EXPECT_TRUE(**reopened) << (*reopened)->error().text;
    EXPECT_TRUE(bench.state->session_aliases.empty()) << testing::PrintToString(bench.state->session_aliases);
    auto const records = bench.records("codex-acp");
    ASSERT_FALSE(records.empty());
    // The answer arrived for a session that is no longer in the table, so the new adapter session
    // sess-2 is closed again instead of being left open in the adapter.
    EXPECT_EQ(records.back().value("method", ""), "session/close");
    EXPECT_EQ(records.back()["params"].value("sessionId", ""), "sess-2");
}

TEST(AdapterSessions, ReopeningRestoresTheModeAndReportsAFailure) {
    for (bool fail : {false, true}) {
        test::AdapterBench bench;
        // Both answers name default as the current mode, whichever way the session comes back.
        // Getting to plan again therefore takes a session/set_mode of its own.
        std::map<std::string, std::string> cues = {{"ACP_TEST_NEW", std::string(R"({"modes":)") + kModes + "}"},
                                                   {"ACP_TEST_LOAD", std::string(R"({"modes":)") + kModes + "}"}};
        if (fail) cues["ACP_TEST_FAIL"] = "session/set_mode";
        bench.shim("codex-acp", cues);
        auto const id = open_one(bench);
        {
            auto guard = bench.state->adapter_lock.try_lock();
            // Changes the stored entry alone, without telling the adapter, so that the reopen
            // finds a mode to restore that differs from what the adapter reports.
            set_current_mode_id(bench.state->adapter_table.sessions.at(id).modes, "plan");
        }
        bench.run(park(bench.state, id));
        ASSERT_TRUE(bench.run(reopen(bench.state, id)));
        auto const methods = bench.methods("codex-acp");
        EXPECT_EQ(methods.back(), "session/set_mode");
        auto const e = entry(bench.state, id);
        // If the adapter refuses the change, the entry keeps the mode the adapter is really in and
        // does not claim plan.
        EXPECT_EQ(current_mode_id(e.modes), fail ? "default" : "plan");
        if (fail) {
            auto const lines = test::HostLogs::get().take();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto const& l) {
                return l.starts_with("[palvenor agent] could not put session " + id + " back in plan mode: ");
            }));
            // The failure also goes out as a mode update under the session's own id, so that a
            // listener still assuming plan learns that default applies.
            auto const seen = test::events_until(bench.io, bench.events, [](auto const& e) { return !e.empty(); }, 5s);
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen[0], "update {\"sessionId\":\"" + id +
                                   "\",\"update\":{\"sessionUpdate\":\"current_mode_update\",\"currentModeId\":\"default\"}}");
        }
    }
}

// The close capability counts when it is an object, even an empty one; a bare true does not. With
// "{}" parking ends in session/close, with "true" it sends no close.
TEST(AdapterSessions, CloseOnlyWhenTheAdapterCanAndStillRunsTheSession) {
    for (auto const* close : {"{}", "true"}) {
        test::AdapterBench bench;
        bench.shim("codex-acp",
                   {{"ACP_TEST_CAPS", std::string(R"({"sessionCapabilities":{"close":)") + close + "}}"}});
        auto const id = open_one(bench);
        bench.run(park(bench.state, id));
        bool const closed = bench.methods("codex-acp").back() == "session/close";
        EXPECT_EQ(closed, std::string(close) == "{}") << close;
        // A parked session (generation 0) sends nothing more.
        auto const count = bench.methods("codex-acp").size();
        // The second park and the drop both meet generation 0. The method count has to stay the
        // same, or the adapter would be asked to close a session it no longer runs.
        bench.run(park(bench.state, id));
        bench.run(drop(bench.state, id));
        EXPECT_EQ(bench.methods("codex-acp").size(), count);
    }
}

TEST(AdapterSessions, ParkingKeepsFourLive) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    Strings ids;
    for (int i = 0; i < 5; ++i) ids.push_back(open_one(bench));
    // Opening parks down to three others first, so five opens leave four live.
    std::vector<LiveSession> live;
    {
        auto guard = bench.state->adapter_lock.try_lock();
        live = sessions_matching(bench.state->adapter_table, std::nullopt);
    }
    // The fifth open finds four live sessions and parks one of them, which leaves three plus the
    // new one.
    EXPECT_EQ(live.size(), 4u);
    // Of the sessions used once each, the first opened has been idle longest, so it is the one
    // parked.
    EXPECT_EQ(entry(bench.state, ids[0]).adapter_generation, 0u);
    auto const lines = test::HostLogs::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[palvenor agent] 4 idle sessions live, parking the longest-idle one (" + ids[0] + ")"),
              lines.end());
    // The choice itself: idle ones beyond the limit, longest first, ties in list order.
    std::vector<LiveSession> rows = {{"a", 5s, false}, {"b", 9s, true}, {"c", 7s, false}, {"d", 7s, false}, {"e", 1s, false}};
    // Row b is busy and does not count, although it has the longest time. Four idle rows against a
    // limit of 3 leave one too many: c and d tie at 7s and c comes first in the list. With a limit
    // of 2 both go, and with 4 nothing does.
    EXPECT_EQ(sessions_over_cap(rows, 3), (Strings{"c"}));
    EXPECT_EQ(sessions_over_cap(rows, 2), (Strings{"c", "d"}));
    EXPECT_TRUE(sessions_over_cap(rows, 4).empty());
}

TEST(AdapterSessions, EntryHelpers) {
    // Some brands get a mode list supplied for the client, while for claude the answer is null.
    EXPECT_EQ(client_mode_surface("cursor")["currentModeId"], "agent");
    EXPECT_EQ(client_mode_surface("cursor")["availableModes"].size(), 3u);
    EXPECT_EQ(client_mode_surface("grok")["availableModes"][0]["id"], "default");
    EXPECT_TRUE(client_mode_surface("claude").is_null());
    EXPECT_TRUE(offers_cached_token(json::Value::parse(R"({"authMethods":[{"id":"x"},{"id":"cached_token"}]})")));
    // authMethods must be an array. A single object with the right id inside does not count as an
    // offer.
    EXPECT_FALSE(offers_cached_token(json::Value::parse(R"({"authMethods":{"id":"cached_token"}})")));
    json::Value modes = json::Value::parse(R"({"availableModes":[],"currentModeId":"a"})");
    set_current_mode_id(modes, "b");
    EXPECT_EQ(modes.dump(), R"({"availableModes":[],"currentModeId":"b"})");
    // A session without modes stays without them: setting the current mode on null must not create
    // an object.
    json::Value none;
    set_current_mode_id(none, "b");
    EXPECT_TRUE(none.is_null());
    std::map<std::string, AdapterSession> table;
    EXPECT_EQ(idle_session_id(table), std::nullopt);
    auto const now = Clock::now();
    // b is busy and c is held, so a is chosen although it was used most recently of the three.
    for (auto [id, age, busy, held] : {std::tuple{"a", 5s, false, false}, {"b", 9s, true, false}, {"c", 7s, false, true}}) {
        AdapterSession s;
        s.session_id = id;
        s.last_used = now - age;
        s.busy = busy;
        s.held = held;
        table[id] = s;
    }
    EXPECT_EQ(idle_session_id(table), "a");
}
}  // namespace
