// ctest-label: chats agent
#include "helper/agent-host/src/host/start.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/table.h"
#include "tests/agent/host/host_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

// Takes the handle by value, so the coroutine owns it until stop_host has finished. Callers move
// their handle in and must not use it afterwards.
Task<int> stop(HostHandle handle) {
    co_await stop_host(std::move(handle));
    co_return 0;
}

// Starts the Claude adapter of the host's agent state and answers its process id.
pid_t start_claude(test::HostBench& bench, HostHandle& handle) {
    // The spec names the brand and leaves its other two texts empty.
    auto started = bench.run(ensure_spec_adapter(*handle.agent, AgentSpec{"claude", "", ""}));
    EXPECT_TRUE(started) << started.error().text;
    // The lock is requested before the adapter table is read and the guard lives until the return,
    // because the table belongs to the running agent state.
    auto guard = handle.agent->adapter_lock.try_lock();
    EXPECT_EQ(handle.agent->adapter_table.adapters.size(), 1u);
    return handle.agent->adapter_table.adapters.begin()->second->process.pid();
}


// Starts a fresh host for each row and checks that the language reaches both the host state and
// the relay.
TEST(HostStart, LanguageFromTheUsersPreferences) {
    struct Case {
        char const* name;
        // Two kinds of absence are told apart: no value means that the user has no record at all,
        // and a JSON null means a record without a "locale" field.
        std::optional<json::Value> locale;  // none: no preferences record
        char const* language;
    };
    Case const cases[] = {
        {"no record", std::nullopt, "en"},
        {"de", json::Value("de"), "de"},
        {"empty", json::Value(""), "en"},
        {"a number", json::Value(5), "en"},
        {"missing", json::Value(), "en"},
    };
    for (auto const& c : cases) {
        test::HostBench bench;
        // Another user's record with "fr" is present in every row. A lookup that ignored the user
        // would answer "fr" where "en" is expected.
        bench.api.put("preferences", json::Value{{"user", "someone-else"}, {"locale", "fr"}});
        if (c.locale) {
            json::Value record = {{"user", "user-1"}};
            if (!c.locale->is_null()) record["locale"] = *c.locale;
            bench.api.put("preferences", record);
        }
        auto handle = bench.start();
        EXPECT_EQ(host_language(*handle.host->host_state), c.language) << c.name;
        EXPECT_EQ(handle.host->relay->locale, c.language) << c.name;
        EXPECT_EQ(handle.host->relay->machine, "test-machine");
        EXPECT_EQ(handle.host->relay->user_id, "user-1");
        EXPECT_EQ(handle.host->relay->device, "device-1");
        auto const reads = bench.api.log_of("GET", "/api/collections/preferences/records");
        // Exactly one read serves both the host state and the relay; a second lookup at start
        // would fail here.
        ASSERT_EQ(reads.size(), 1u) << c.name;
        EXPECT_EQ(reads[0].query, "page=1&perPage=1&skipTotal=1&filter=user%20%3D%20%27user-1%27&fields=id%2Clocale");
        bench.run(stop(std::move(handle)));
    }
}

// With no server at the address, the start must still finish, fall back to "en" and bring up its
// tasks.
TEST(HostStart, AnUnreachableWorkspaceStillStarts) {
    std::string dead;
    {
        // The server is started just to obtain a real address. It is destroyed at the end of this
        // block, so the address is no longer served when the host starts.
        fakes::RecordsApi gone;
        gone.start();
        dead = gone.base_url();
    }
    test::HostBench bench(dead);
    auto handle = bench.start();
    EXPECT_EQ(host_language(*handle.host->host_state), "en");
    // No value, which differs from an empty list: the agents were never read, as opposed to the
    // user having none.
    EXPECT_FALSE(cached_agents(*handle.host->relay).has_value());
    EXPECT_EQ(handle.tasks.size(), 8u);  // the host's eight long-lived tasks
    EXPECT_TRUE(test::HostLogs::get().take().empty());  // the start logs nothing
    bench.run(stop(std::move(handle)));
}

TEST(HostStart, FillsTheRelaysAgentListOnce) {
    test::HostBench bench;
    // The second agent has a number as its id and no name, so it is left out. The first has no
    // "has_token", which is filled in as false.
    bench.api.script("GET", "/api/user/agents", {.body = R"({"agents":[{"id":"a1","name":"One"},{"id":5}]})"});
    auto handle = bench.start();
    auto const agents = cached_agents(*handle.host->relay);
    // Stops the test here if no list was cached, because the next line dereferences it.
    ASSERT_TRUE(agents.has_value());
    EXPECT_EQ(json::Value(*agents).dump(), R"([{"id":"a1","name":"One","has_token":false}])");
    EXPECT_EQ(bench.api.log_of("GET", "/api/user/agents").size(), 1u);
    bench.run(stop(std::move(handle)));
}

// Runs the same start twice, ending it once through stop_host and once by destroying the handle.
// The difference lies in when the adapter process ends.
TEST(HostStart, AStopEndsTheAdaptersAndADroppedHandleLeavesThemToTheLastHolder) {
    for (bool const dropped : {false, true}) {
        test::HostBench bench;
        auto handle = bench.start();
        auto const pid = start_claude(bench, handle);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(test::process_gone(pid));
        // Weak pointers let the test watch the states go away without keeping them alive itself.
        // They are taken before the handle is moved from.
        std::weak_ptr<HostState> host_state = handle.host->host_state;
        std::weak_ptr<AgentState> agent = handle.agent;
        if (dropped) {
            { auto gone = std::move(handle); }
            // Dropping stops no adapter: its process ends with the agent state, once the aborted
            // tasks let go of it.
            EXPECT_TRUE(test::run_until(bench.io, [&] { return agent.expired(); }, 20s));
        } else {
            bench.run(stop(std::move(handle)));
            // Checked straight after the stop without running the loop further, so the stop has to
            // wait for the process to end.
            EXPECT_TRUE(test::process_gone(pid)) << "stopped by the stop itself";
        }
        EXPECT_TRUE(test::process_gone(pid));
        // The aborted tasks end and let go of everything the start built.
        EXPECT_TRUE(test::run_until(bench.io, [&] { return host_state.expired(); }, 20s)) << dropped;
    }
}

TEST(HostStart, CapacityReport) {
    test::HostBench bench;
    // Both values are set before the start, so the host is built with them. They come back as the
    // first and last numbers of the report, 3 and 2.
    bench.context->settings.task_limit = 3;
    bench.context->elsewhere = 2;
    auto handle = bench.start();
    auto const report = bench.run(handle.host->relay->hub->snapshot());
    EXPECT_EQ(report, (CapacityReport{3, 0, 2}));
    bench.run(stop(std::move(handle)));
}
}  // namespace
