// ctest-label: host agent
#include "helper/agent-host/src/host/start.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/models.h"
#include "helper/agent-host/src/host/tasks/heartbeat.h"
#include "helper/agent-host/src/relay/heartbeat.h"
#include "tests/agent/host/host_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// Gives the void stop_host a result, so that it passes through HostBench::run like the other
// tasks.
Task<int> stop(HostHandle handle) {
    co_await stop_host(std::move(handle));
    co_return 0;
}

// When each round began; the first one takes `first_takes`.
struct Rounds {
    std::vector<Clock::time_point> starts;
    Clock::duration first_takes{};
};
Task<void> record_round(Rounds* r) {
    r->starts.push_back(Clock::now());
    // Only the first round sleeps. The others still pass through the executor once, so rounds that
    // follow one another directly give the loop a turn in between.
    if (r->starts.size() == 1 && r->first_takes > Clock::duration{}) co_await sleep_for(r->first_takes);
    else co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}
// Fits record_round to the signature of a host round; the host pointer is held only until the
// round ends.
Task<void> record_host_round(Rounds* r, std::shared_ptr<Host>) { co_await record_round(r); }

// A tool overview in which Codex is connected, installed and signed in, so that the presence tick
// has a reason to ask for its models.
Task<Value> connected_codex() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Value{{"brand", "claude"}, {"sessions", Value::array()}, {"brands", {{"codex", true}}},
                    {"clis", {{"codex", true}}}, {"vendor_auth", {{"codex", true}}}};
}

// With a period of 2000 ms, ticks are due at 0, 2000, 4000 and 6000. The first round ends at about
// 5000, so rounds 1 and 2 start then, one after the other, and round 3 waits for 6000.
TEST(HostTicks, ALongRoundIsFollowedAtOnceByTheRoundsItMissed) {
    asio::io_context io;
    auto const period = 2000ms;
    Rounds r;
    r.first_takes = 5000ms;  // two and a half periods
    auto const origin = Clock::now();  // the ticker counts its periods from a moment after this
    auto task = HostTask::spawn(io.get_executor(), run_periodic(period, FirstRound::AtOnce, [&r] { return record_round(&r); }));
    ASSERT_TRUE(test::run_until(io, [&] { return r.starts.size() >= 4; }, 60s));
    // The origin lies slightly before the ticker's own start, so measured times can only come out
    // larger: the lower bounds hold exactly, and the upper bound of 6000 has about a second to
    // spare.
    auto const at = [&](std::size_t i) { return r.starts[i] - origin; };
    EXPECT_GE(r.starts[1] - r.starts[0], 5000ms);
    EXPECT_LT(at(2), 6000ms) << "the two missed ticks are made up before the next one is due";
    EXPECT_GE(at(3), 6000ms) << "then the rhythm of the first tick goes on";
    task.abort();

    Rounds late;
    auto const spawned = Clock::now();
    auto after = HostTask::spawn(io.get_executor(),
                                 run_periodic(300ms, FirstRound::AfterPeriod, [&late] { return record_round(&late); }));
    ASSERT_TRUE(test::run_until(io, [&] { return late.starts.size() >= 1; }, 30s));
    EXPECT_GE(late.starts[0] - spawned, 300ms);
    after.abort();
    // An abort takes effect only when the loop runs. Waiting here keeps a round from touching r or
    // late, which the lambdas hold by reference, after they are gone.
    test::run_until(io, [&] { return task.finished() && after.finished(); }, 10s);
}

TEST(HostTicks, TheStartRunsEightTasksTheirFirstRoundsAtOnceOrAfterAPeriod) {
    test::HostBench bench;
    auto in = bench.inputs();
    auto counts = std::make_shared<HostRoundCounts>();
    in.round_counts = counts;
    Rounds polls, catch_ups;
    in.rounds.kickoff_poll = [&polls](std::shared_ptr<Host> h) { return record_host_round(&polls, std::move(h)); };
    in.rounds.catch_up = [&catch_ups](std::shared_ptr<Host> h) { return record_host_round(&catch_ups, std::move(h)); };
    auto limits = bench.limits();
    // An hour outlasts the test, so a second round cannot come and the count of polls can be
    // checked as exactly one.
    limits.cleanup.period = limits.kickoff_poll = limits.presence.period = 1h;
    limits.heartbeat.period = 1h;
    limits.catch_up = 1500ms;
    // Taken before start_host, so the measured wait cannot come out shorter than the real one.
    auto const started = Clock::now();
    auto handle = bench.run(start_host(std::move(in), limits));
    EXPECT_EQ(handle.tasks.size(), 8u);
    EXPECT_TRUE(handle.realtime.has_value());
    // With periods of an hour, a first round at all is a first round at once.
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        return counts->started[3] >= 1 && counts->started[5] >= 1 && counts->started[6] >= 1 && counts->started[8] >= 1;
    }, 30s));
    EXPECT_EQ(polls.starts.size(), 1u);
    ASSERT_TRUE(test::run_until(bench.io, [&] { return !catch_ups.starts.empty(); }, 30s));
    EXPECT_GE(catch_ups.starts[0] - started, 1500ms) << "the catch-up waits one period";
    EXPECT_EQ(counts->started[4], 0u) << "the idle sweep's first round is a minute away";
    // The presence task's first tick read the user's preferences.
    EXPECT_FALSE(bench.api.log_of("GET", "/api/collections/preferences/records").empty());
    // The realtime feed subscribes to the five collections, in order.
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        // Two steps have to happen: the feed's connection gets a client id, then the subscription
        // for that id arrives. The last id is the newest connection.
        auto const ids = bench.api.client_ids();
        return !ids.empty() && !bench.api.subscriptions(ids.back()).empty();
    }, 30s));
    EXPECT_EQ(bench.api.subscriptions(bench.api.client_ids().back()),
              (std::vector<std::string>{"ai_chat_messages", "ai_chat_sessions", "card_questions", "agent_runs",
                                        "agent_change_requests"}));
    // The stop comes before the two Rounds leave scope, because the host's rounds write to them by
    // reference.
    bench.run(stop(std::move(handle)));
}

// A Codex adapter that records its process id and waits at session/new until `gate` exists.
std::filesystem::path gated_codex(test::HostBench& bench, std::filesystem::path const& gate) {
    auto const program = bench.m_dir.path() / "bin" / "gated-codex-acp";
    test::write_sdk_agent_shim(program, "echo $$ >> '" + (bench.m_dir.path() / "codex.pids").string() +
                                            "'\nexport ACP_TEST_GATE='session/new:" + gate.string() + "'\n");
    return program;
}

// A file that is not there yet reads as no ids, so this can be polled before the adapter starts.
// The size is the number of starts.
std::vector<pid_t> codex_pids(test::HostBench& bench) {
    std::ifstream in(bench.m_dir.path() / "codex.pids");
    std::vector<pid_t> out;
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

// The gate file is never made, so the models fetch cannot finish by itself: whatever ends it has
// to come from the stop.
TEST(HostTicks, TheStopEndsEveryTaskAndNoAdapterOutlivesItWithAModelsFetchInFlight) {
    test::HostBench bench;
    auto const gate = bench.m_dir.path() / "never-opened";
    bench.context->settings.programs.codex_acp = gated_codex(bench, gate).string();
    auto in = bench.inputs();
    in.tool_overview = [] { return connected_codex(); };
    auto handle = bench.run(start_host(std::move(in), bench.limits()));
    ASSERT_EQ(handle.tasks.size(), 8u);
    // The handle is moved into the stop, and the agent's tables are looked at afterwards, so the
    // test keeps its own pointer.
    auto const agent = handle.agent;
    // The first presence tick starts a Codex models fetch, which waits at session/new.
    ASSERT_TRUE(test::run_until(bench.io, [&] { return !codex_pids(bench).empty(); }, 60s));
    // The script can write its id before the host has entered the adapter in its table, so the
    // table is awaited too. try_lock is used because a blocking wait on this thread would stall
    // the loop that the lock's holder needs; a failed try is simply repeated.
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        auto guard = agent->adapter_lock.try_lock();
        return guard && !agent->adapter_table.adapters.empty();
    }, 60s));
    auto const pid = codex_pids(bench).front();
    // Weak pointers, so that the test does not itself keep alive what it expects to be let go.
    std::weak_ptr<Host> host = handle.host;
    std::weak_ptr<HostState> host_state = handle.host->host_state;

    bench.run(stop(std::move(handle)));
    // Checked with no wait: the process has to be gone by the time the stop returns.
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_TRUE(test::run_until(bench.io, [&] { return host.expired() && host_state.expired(); }, 30s))
        << "the eight aborted tasks let go of the host";
    // The fetch fails once its adapter is gone and starts no other; nor does any start after the stop.
    EXPECT_TRUE(test::run_until(bench.io, [&] {
        for (auto const& line : test::HostLogs::get().take())
            if (line.starts_with("agent host: could not read codex's models: ")) return true;
        return false;
    }, 30s));
    // A fetch asked for after the stop gives an error, and the id file still has its one line, so
    // no second adapter was started.
    auto const again = bench.run(fetch_adapter_models(*agent, "codex"));
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(codex_pids(bench).size(), 1u);
    auto guard = agent->adapter_lock.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(agent->adapter_table.adapters.empty());
    EXPECT_TRUE(agent->adapter_table.starting.empty());
}

// The thread's fields are written under its lock, and taking that lock is awaited, hence a
// coroutine.
Task<void> set_record(HeldChatHandle chat, std::string id) {
    auto locked = co_await lock_thread(chat->thread);
    locked->session_id = id;
    locked->session_record = Value{{"id", id}, {"backend", {{"kind", "acp"}}}};
}
// Gives a void task a result, whose presence shows that the task has ended.
Task<int> finished(Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

// Puts the thread's record in the fake API, so the heartbeat's PATCH has something to change, and
// enters the chat in the host's held list, which the round goes through.
HeldChatHandle held_chat(test::HostBench& bench, Host& host, std::string const& id) {
    bench.api.put("ai_chat_sessions", Value{{"id", id}, {"user", "user-1"}, {"backend", {{"kind", "acp"}}}});
    auto session = std::make_shared<AgentSession>();
    session->state.agent_id = "a1";
    session->state.bound_brand = "codex";
    auto thread = std::make_shared<ChatThread>();
    auto turn = new_turn(NewTurn{.chat = thread, .session = session, .workspace = nullptr, .executor = bench.io.get_executor()});
    auto chat = held_chat_new(HeldChatParts{PlainChat{id}, host.relay, thread, session, turn});
    bench.run(finished(set_record(chat, id)));
    host.held.chats.push_back(chat);
    return chat;
}

// One heartbeat of thread-a is kept waiting at the API while a round asks for another. The round
// must neither wait for it nor send a second one beside it: thread-a goes from 1 PATCH to 2 only
// once the gate opens, while thread-b stays at 1.
TEST(HostTicks, AHeartbeatRoundFoldsIntoAHeartbeatThatRuns) {
    test::HostBench bench;
    JobsParts parts;
    parts.client = bench.records;
    parts.settings = bench.context;
    RelayOptions options;
    options.heartbeat.quiet = 0ms;  // every heartbeat writes
    auto relay = relay_new("device-1", "box", "user-1", "en", host_jobs_new(std::move(parts)), status_hub_new(nullptr),
                           std::move(options));
    auto host = host_new(relay, bench.records, nullptr, nullptr, nullptr, nullptr, {}, bench.io.get_executor());
    auto const a = held_chat(bench, *host, "thread-a");
    auto const b = held_chat(bench, *host, "thread-b");
    // Counts the requests that reached the API, including one still held at the gate.
    auto const patches = [&](std::string const& id) {
        return bench.api.log_of("PATCH", "/api/collections/ai_chat_sessions/records/" + id).size();
    };

    bench.api.gate("PATCH", "/api/collections/ai_chat_sessions/records/thread-a");
    auto const relayed = test::start(bench.io, finished(publish_relay_state(a)));  // the relay asks for one
    ASSERT_TRUE(test::run_until(bench.io, [&] { return bench.api.at_gate(); }, 30s));

    bench.run(finished(relay_heartbeat_round(host)));  // returns while thread-a's heartbeat waits
    EXPECT_TRUE(bench.api.at_gate());
    EXPECT_EQ(patches("thread-b"), 1u);
    EXPECT_EQ(patches("thread-a"), 1u);
    // The relay's own call is still waiting, so the round came back without it.
    EXPECT_FALSE(relayed->has_value());

    bench.api.open_gate();
    // The relay's call ends only after the extra heartbeat was sent, so the count below needs no
    // further wait.
    ASSERT_TRUE(test::run_until(bench.io, [&] { return relayed->has_value(); }, 30s));
    EXPECT_EQ(patches("thread-a"), 2u) << "the round's request became exactly one more heartbeat";
    EXPECT_EQ(patches("thread-b"), 1u);
}

}  // namespace PALVENOR_TEST_UNIT
