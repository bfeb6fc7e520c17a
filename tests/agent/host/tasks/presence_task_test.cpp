// ctest-label: host agent
#include "helper/agent-host/src/host/tasks/presence_task.h"

#include <gtest/gtest.h>

#include "fakes/records.h"
#include "test_support/session_source.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
using Strings = std::vector<std::string>;
using Cues = std::map<std::string, std::string>;

namespace PALVENOR_TEST_UNIT {

// The overview of a computer whose Codex is connected, or signed out.
Value codex_overview(bool signed_in) {
    // The brand and its CLI are present either way, so the sign-in alone decides between connected
    // and needing a login. The sessions are empty, which leaves a fetch as the only source of a
    // model list.
    return Value{{"brand", "claude"},
                 {"sessions", Value::array()},
                 {"brands", {{"codex", true}}},
                 {"clis", {{"codex", true}}},
                 {"vendor_auth", {{"codex", signed_in}}}};
}

// The bench's constructor calls overview_of, whose body in turn needs the complete bench, so both
// are declared ahead.
struct PresenceBench;
Task<Value> overview_of(PresenceBench* b);

// The presence task's parts over the fake records API (the user's preferences record) and an agent
// state whose Codex adapter is the SDK test agent; the monotonic clock is the test's.
struct PresenceBench {
    // Several callbacks set here capture this, so a bench must stay where it was constructed.
    explicit PresenceBench(Cues codex_cues = {}) {
        adapters.shim("codex-acp", codex_cues);
        api.start();
        source = std::make_shared<test::TestSource>(api);
        // A failed connection makes value() throw, which ends the test right here instead of in a
        // later round.
        records = adapters.run(pb_connect(api.base_url(), source, PbLimits{.connect = 3000ms, .exchange = 10000ms})).value();
        preferences = api.put("preferences", Value{{"user", "user-1"}})["id"].get<std::string>();
        // Real time plus offset. The publisher and the round's limits share this clock, so raising
        // offset moves the write interval, the gap check and the fetch period together.
        auto clock = [this] { return Clock::now() + offset; };
        publisher = presence_publisher_new(pb_presence_source(records), "device-1", "box", "helper", "helper-1",
                                           PresenceLimits{}, PresenceClocks{.monotonic = clock});
        host_state = host_state_new(adapters.state, records, adapters.services);
        parts.agent = adapters.state;
        parts.context = adapters.services;
        parts.host_state = host_state;
        parts.publisher = publisher;
        parts.tool_overview = [this] { return overview_of(this); };
        // Only counts; no kickoff is asked for in these tests.
        parts.poll_kickoffs_now = [this] { ++polls; };
        limits.monotonic = clock;
        test::HostLogs::get().take();
    }

    // Runs one presence round to its end and passes on its result, which the first test sees as
    // true in exactly the rounds that also raise polls.
    bool round() {
        return adapters.run([](PresenceBench* b) -> Task<bool> {
            co_return co_await presence_round(b->parts, b->tables, b->limits);
        }(this));
    }
    // The bodies of the writes to the preferences record, oldest first, so back() is the latest
    // one.
    std::vector<Value> saves() const {
        std::vector<Value> out;
        for (auto const& r : api.log_of("PATCH", "/api/collections/preferences/records/" + preferences))
            out.push_back(Value::parse(r.body));
        return out;
    }
    // Copies the list under the lock. A brand without an entry and one with an empty list look the
    // same to the caller.
    Strings host_models(std::string const& brand) {
        std::lock_guard lock(host_state->models->mutex);
        auto it = host_state->models->models.find(brand);
        return it == host_state->models->models.end() ? Strings{} : it->second;
    }
    // Tells that a fetch has delivered its list, even when a live session's list is the one in
    // use.
    bool fetched(std::string const& brand) {
        std::lock_guard lock(tables.fetched->mutex);
        return tables.fetched->models.contains(brand);
    }
    // Runs the io (the fetch tasks) until `done`.
    bool until(std::function<bool()> done) { return test::run_until(adapters.io, done, 60s); }
    // Matches pile up in logged over all calls, so a predicate that is called again and again can
    // wait for a total. Searches for different texts would land in the same list.
    Strings log_with(std::string const& part) {
        for (auto& line : test::HostLogs::get().take())
            if (line.find(part) != std::string::npos) logged.push_back(line);
        return logged;
    }

    // The adapter bench and the fake API come first, so they are destroyed last, after the clients
    // and states built on them.
    test::AdapterBench adapters;
    fakes::RecordsApi api;
    std::shared_ptr<test::TestSource> source;
    std::shared_ptr<PbClient> records;
    std::string preferences;
    Clock::duration offset{};
    std::shared_ptr<PresencePublisher> publisher;
    HostStateHandle host_state;
    PresenceTaskParts parts;
    PresenceTaskLimits limits;
    // Carried from round to round: the fetch start times and model lists in here are what keeps a
    // round from repeating a fetch.
    ModelTables tables;
    Value overview = Value{{"brand", "claude"}, {"sessions", Value::array()}};
    int polls = 0;
    Strings logged;
};

// Posting to the executor first makes the coroutine really suspend, and the overview is read only
// after it resumes.
Task<Value> overview_of(PresenceBench* b) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return b->overview;
}

TEST(PresencePublishing, TheFirstTickWritesAndPollsThenOnlyASuccessAfterALongGapPolls) {
    PresenceBench b;
    EXPECT_TRUE(b.round());
    auto saves = b.saves();
    ASSERT_EQ(saves.size(), 1u);
    auto const& entry = saves[0]["desktop_presence"]["device-1"];
    EXPECT_EQ(entry["machine"], "box");
    EXPECT_EQ(entry["helper"], "helper-1");
    EXPECT_EQ(b.polls, 1);

    EXPECT_FALSE(b.round());  // nothing changed, 30 s have not passed
    EXPECT_EQ(b.saves().size(), 1u);

    b.offset += 40s;  // written again, but the last success is only 40 s back
    EXPECT_FALSE(b.round());
    EXPECT_EQ(b.saves().size(), 2u);
    EXPECT_EQ(b.polls, 1);

    // The offsets add up: this round runs at 130 s, which is 90 s after the success at 40 s.
    b.offset += 90s;  // a gap of 90 s: the success starts the kickoff poll
    EXPECT_TRUE(b.round());
    EXPECT_EQ(b.saves().size(), 3u);
    EXPECT_EQ(b.polls, 2);
}

// The agent fails every session/new, so each fetch ends in one log line, and the number of process
// starts shows how many fetches there were.
TEST(PresencePublishing, ACodexFetchStartsOncePerPeriodAndOnlyWhenConnected) {
    PresenceBench b(Cues{{"ACP_TEST_FAIL", "session/new"}});
    b.overview = codex_overview(false);  // "needs_auth": never fetched
    b.round();
    b.round();
    EXPECT_TRUE(b.tables.fetch_starts.empty());
    EXPECT_TRUE(b.adapters.starts("codex-acp").empty());

    b.overview = codex_overview(true);
    b.round();
    // The round only starts the fetch. Its failure arrives later on the io, so the test has to
    // keep that running until the line appears.
    ASSERT_TRUE(b.until([&] { return b.log_with("could not read").size() == 1; }));
    EXPECT_TRUE(b.logged[0].starts_with("agent host: could not read codex's models: ")) << b.logged[0];
    auto const first = b.tables.fetch_starts.at("codex");
    b.offset += 300s;
    for (int i = 0; i < 3; ++i) b.round();  // within the period: no new fetch
    EXPECT_EQ(b.tables.fetch_starts.at("codex"), first);
    EXPECT_EQ(b.adapters.starts("codex-acp").size(), 1u);

    // 300 s and 301 s make 601 s since the first start, just past the period, so a failed fetch is
    // tried again.
    b.offset += 301s;  // more than 600 s after the first start
    b.round();
    EXPECT_NE(b.tables.fetch_starts.at("codex"), first);
    ASSERT_TRUE(b.until([&] { return b.log_with("could not read").size() == 2; }));
    EXPECT_EQ(b.adapters.starts("codex-acp").size(), 2u);
    EXPECT_TRUE(b.host_models("codex").empty());  // a failed fetch leaves the brand without a list
}

TEST(PresencePublishing, AFetchedListFillsTheBrandAndIsNotFetchedAgain) {
    PresenceBench b(Cues{{"ACP_TEST_NEW", R"({"models":{"availableModels":[{"modelId":"gpt-5[beta]"},{"modelId":"o3"}]}})"}});
    b.overview = codex_overview(true);
    b.round();
    ASSERT_TRUE(b.until([&] { return b.fetched("codex"); }));
    // Past both the fetch period and the write interval, so the next round is free to publish the
    // list that has arrived.
    b.offset += 900s;
    b.round();
    // The bracketed part of a model id is cut off: gpt-5[beta] is listed as gpt-5.
    EXPECT_EQ(b.host_models("codex"), (Strings{"gpt-5", "o3"}));
    EXPECT_EQ(b.saves().back()["desktop_presence"]["device-1"]["models"]["codex"], Value::parse(R"(["gpt-5","o3"])"));
    b.offset += 900s;
    b.round();  // a brand with a list is not fetched again, however long ago
    EXPECT_EQ(b.adapters.starts("codex-acp").size(), 1u);
}

// The gate holds the fetch at session/new until the file exists, so the live list is in place
// before the fetched one arrives and must survive it. The temporary directory is declared before
// the bench in order to outlast it.
TEST(PresencePublishing, ALiveSessionsListWinsOverAFetchedOne) {
    test::TempDir gates;
    auto const gate = gates.path() / "open";
    PresenceBench b(Cues{{"ACP_TEST_NEW", R"({"models":{"availableModels":[{"modelId":"fetched"}]}})"},
                     {"ACP_TEST_GATE", "session/new:" + gate.string()}});
    b.overview = codex_overview(true);
    b.round();  // the fetch starts and waits at session/new
    // Makes sure the adapter was started while no live session was listed; otherwise there might
    // be no fetch to compete with.
    ASSERT_TRUE(b.until([&] { return !b.adapters.starts("codex-acp").empty(); }));
    b.overview["sessions"] = Value::parse(R"([{"brand":"codex","models":{"availableModels":[{"modelId":"live"}]},
        "modes":{"availableModes":[{"id":"auto","name":"Auto"}],"currentModeId":"auto"}}])");
    b.round();
    EXPECT_EQ(b.host_models("codex"), Strings{"live"});
    test::write_file(gate, "");
    ASSERT_TRUE(b.until([&] { return b.fetched("codex"); }));
    // This round is the first that could use the fetched list, so the checks below would catch a
    // replacement.
    b.round();
    EXPECT_EQ(b.host_models("codex"), Strings{"live"});
    EXPECT_EQ(b.tables.models.at("codex"), Strings{"live"});
    EXPECT_EQ(b.tables.modes["codex"]["mode_current"], "auto");
}

}  // namespace PALVENOR_TEST_UNIT
