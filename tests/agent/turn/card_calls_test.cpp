// ctest-label: messages
#include "helper/agent-host/src/turn/card_calls.h"

#include <gtest/gtest.h>

#include "fakes/records.h"
#include "helper/agent-host/src/turn/state.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"
#include "test_support/turn_jobs.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;
using fakes::ScriptedAnswer;

PbLimits const kShort{.connect = 2000ms, .exchange = 8000ms};

// The members are built in the order they are written, and each needs the ones before it: the fake
// has to listen before its address is used, and the source and the io context have to exist before
// the client connects. Moving one breaks that.
struct Wired {
    fakes::RecordsApi api;
    int port = api.start();
    std::shared_ptr<test::TestSource> source = std::make_shared<test::TestSource>(api);
    asio::io_context io;
    // value() throws when the connection failed, so a test ends here instead of using a client
    // that is not there.
    std::shared_ptr<PbClient> client = test::run_async(io, pb_connect(api.base_url(), source, kShort)).value();

    template <class T>
    T run(Task<T> task) {
        return test::run_async(io, std::move(task));
    }
};

// Gives a task without a result the value true, so it fits into run and EXPECT_TRUE. The value
// says only that the task came to its end.
Task<bool> done(Task<void> task) {
    co_await std::move(task);
    co_return true;
}

TEST(CardCalls, PathsBodiesAndResults) {
    Wired w;
    auto& log = test::LogCapture::get();
    // The log is compared as a whole at the end, so lines captured earlier have to go.
    log.clear();
    // Ids are percent-encoded as one path segment: in "a/b c" the slash becomes %2F and the space
    // %20, while the "-", ".", "_" and "~" of the question id below stay as they are. The 500
    // shows that a failed heartbeat still ends normally.
    w.api.script("POST", "/v1/cards/a%2Fb%20c/heartbeat", {.status = 500, .body = R"({"message":"down"})"});
    EXPECT_TRUE(w.run(done(card_heartbeat(*w.client, "a/b c", "ag-1"))));
    w.api.script("PUT", "/v1/cards/a%2Fb%20c/questions/q-1.x_~", {.status = 204});
    EXPECT_TRUE(w.run(done(dismiss_card_question(*w.client, "a/b c", "q-1.x_~"))));
    auto hb = w.api.log_of("POST", "/v1/cards/");
    // One request only: the failed heartbeat was not sent again.
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].path, "/v1/cards/a%2Fb%20c/heartbeat");
    EXPECT_EQ(hb[0].body, R"({"agent_id":"ag-1"})");
    EXPECT_TRUE(hb[0].header("Authorization").starts_with("Bearer "));
    auto dismissed = w.api.log_of("PUT", "/v1/cards/");
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].path, "/v1/cards/a%2Fb%20c/questions/q-1.x_~");
    EXPECT_EQ(dismissed[0].body, R"({"status":"dismissed"})");

    // Answers scripted for the same path are used up in order, one for each call: a 429, then a
    // 200 without a body, then a 200 with one.
    w.api.script("POST", "/v1/agent-kickoffs/k%201/permission", {.status = 429, .body = R"({"message":"slow"})"});
    w.api.script("POST", "/v1/agent-kickoffs/k%201/permission", {.status = 200, .body = ""});
    w.api.script("POST", "/v1/agent-kickoffs/k%201/permission", {.status = 200, .body = R"({"question":{"id":"q"}})"});
    Value const body{{"phase", "ask"}, {"b", 1}};
    EXPECT_EQ(w.run(post_kickoff_permission(*w.client, "k 1", body)), std::unexpected<CallStatus>(429));
    // An empty body on a good status is a null value, not an error.
    EXPECT_EQ(w.run(post_kickoff_permission(*w.client, "k 1", body)).value(), Value());
    EXPECT_EQ(w.run(post_kickoff_permission(*w.client, "k 1", body)).value()["question"]["id"], "q");
    // The keys go out in the order they were written, "phase" before "b", not sorted.
    EXPECT_EQ(w.api.log_of("POST", "/v1/agent-kickoffs/")[0].body, R"({"phase":"ask","b":1})");

    w.api.script("POST", "/v1/agent-runs/card/c%2F1/usage", {.status = 404, .body = R"({"message":"no run"})"});
    w.api.script("POST", "/v1/agent-runs/card/c%2F1/usage", {.status = 500, .body = R"({"message":"broken"})"});
    w.api.script("POST", "/v1/agent-runs/card/c%2F1/usage", {.status = 200, .body = "{}"});
    Value const record{{"agent_id", "a"}, {"turn", "t:1"}};
    EXPECT_EQ(w.run(report_task_usage(*w.client, "c/1", record)), std::unexpected<CallStatus>(404));
    EXPECT_EQ(w.run(report_task_usage(*w.client, "c/1", record)), std::unexpected<CallStatus>(500));
    EXPECT_TRUE(w.run(report_task_usage(*w.client, "c/1", record)).has_value());
    // The log holds the two refused calls as well, so the third call is at index 2.
    EXPECT_EQ(w.api.log_of("POST", "/v1/agent-runs/")[2].body, R"({"agent_id":"a","turn":"t:1"})");
    // Only the 500 is logged; heartbeats and dismissals never log.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent host: a task's usage did not reach its run (500): broken"});
}

TEST(CardCalls, ATransportFailureHasStatusZero) {
    Wired w;
    auto& log = test::LogCapture::get();
    log.clear();
    // The connection is cut although a 200 is scripted, so no status reaches the caller and the
    // error is 0.
    w.api.script("POST", "/v1/agent-runs/card/c/usage", {.status = 200, .body = "{}", .cut = true});
    auto const got = w.run(report_task_usage(*w.client, "c", Value::object()));
    EXPECT_EQ(got, std::unexpected<CallStatus>(0));
    auto const lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The text after the colon comes from the failed transport, so only the fixed beginning is
    // compared.
    EXPECT_TRUE(lines[0].starts_with("agent host: a task's usage did not reach its run (0): ")) << lines[0];
}

// A detached coroutine leaves nothing to wait on; the latch tells the waiting side that the task
// has ended.
Task<void> then_set(Task<void> task, std::shared_ptr<Latch> latch) {
    co_await std::move(task);
    latch->set();
}

// Starts the heartbeat, waits for its second beat, ends the turn and waits for the task to end.
Task<bool> beat_twice(fakes::RecordsApi& api, TurnJobsHandle jobs, std::shared_ptr<Latch> stop) {
    // Shared with the detached task, which can outlive this coroutine when the wait below runs
    // out.
    auto finished = std::make_shared<Latch>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   then_set(card_heartbeat_task("c1", "ag", jobs, stop, CardLimits{.heartbeat = 300ms}), finished),
                   asio::detached);
    while (api.log_of("POST", "/v1/cards/c1/heartbeat").size() < 2) co_await sleep_for(10ms);
    stop->set();
    // False when the task is still running ten seconds after the stop.
    bool const ended = co_await finished->wait_until(Clock::now() + 10s);
    co_return ended;
}

TEST(CardCalls, HeartbeatsComeOnePeriodApartAndStopWithTheTurn) {
    Wired w;
    auto jobs = std::make_shared<test::PbTurnJobs>(w.client);
    w.api.script("POST", "/v1/cards/c1/heartbeat", {.status = 204}, -1);
    auto stop = std::make_shared<Latch>();
    auto const start = Clock::now();
    EXPECT_TRUE(w.run(beat_twice(w.api, jobs, stop)));
    // The first beat comes after one period, not at once, so two beats take at least 2 x 300 = 600
    // ms; a beat at the start would allow about 300.
    EXPECT_GE(Clock::now() - start, 600ms);
    // Still two: setting the latch ended the wait in progress, with no further beat.
    EXPECT_EQ(w.api.log_of("POST", "/v1/cards/c1/heartbeat").size(), 2u);

    // A turn that ends within the period sends none.
    auto quick = std::make_shared<Latch>();
    // The latch is set before the task starts, so its first wait is over at once.
    quick->set();
    EXPECT_TRUE(w.run(done(card_heartbeat_task("c2", "ag", jobs, quick, CardLimits{.heartbeat = 50ms}))));
    EXPECT_TRUE(w.api.log_of("POST", "/v1/cards/c2/").empty());
}

TEST(CardCalls, BillingTaskStoresTheKindEvenWhenEmpty) {
    Wired w;
    auto jobs = std::make_shared<test::PbTurnJobs>(w.client);
    auto turn = new_turn({.workspace = jobs, .executor = w.io.get_executor()});
    // An old value that differs from both results, so storing an empty kind can be told from
    // storing nothing.
    turn->state.billing = "api";
    jobs->billing = "";
    EXPECT_TRUE(w.run(done(billing_task("claude", turn))));
    EXPECT_EQ(turn->state.billing, "");
    jobs->billing = "subscription";
    // The task can run again on the same turn, and the later answer replaces the earlier one.
    EXPECT_TRUE(w.run(done(billing_task("claude", turn))));
    EXPECT_EQ(turn->state.billing, "subscription");
}

}  // namespace
}  // namespace palvenor::agent
