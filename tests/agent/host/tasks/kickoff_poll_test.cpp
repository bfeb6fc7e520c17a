// ctest-label: host agent
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"

#include <gtest/gtest.h>

#include "tests/agent/host/tasks_fixture.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using test::J, test::TasksBench;

// Counts the questions that reached the fake API, which tells a poll that asked from one that
// ended early.
std::size_t asks(TasksBench& b) { return b.api.log_of("GET", "/v1/agent-kickoffs/mine").size(); }

// Takes poll_mutex itself, so the tests call it outside the blocks in which they hold that lock.
bool busy(TasksBench& b) {
    std::lock_guard lock(b.host->poll_mutex);
    return b.host->poll.busy;
}

void poll(TasksBench& b) { b.finish(claim_open_kickoffs(b.host)); }

// Each step is measured from the last answer: nothing is asked at 3999 ms, the second question
// goes out at 4000 ms, and 1 s after that the spacing holds again.
TEST(KickoffPoll, AsksAgainOnlyFourSecondsAfterTheLastAnswer) {
    TasksBench b;
    struct Step { std::chrono::milliseconds after; std::size_t asks; };
    Step const steps[] = {{0ms, 1}, {3'999ms, 1}, {4'000ms, 2}, {1'000ms, 2}};
    auto answered = b.mono;
    for (auto const& step : steps) {
        b.mono = answered + step.after;
        poll(b);
        EXPECT_EQ(asks(b), step.asks) << step.after.count();
        // The reference moves only when a step past the spacing really asked. The first step asks
        // too, but at 0 ms, so it has nothing to move.
        if (asks(b) == step.asks && step.after >= 4'000ms) answered = b.mono;
    }
    EXPECT_FALSE(busy(b));
    // Waiting for no poll, the immediate poll clears the spacing and asks at once.
    b.finish(poll_kickoffs_now(b.host));
    // Only a second after the last answer, where an ordinary poll has just been held back.
    EXPECT_EQ(asks(b), 3u);
}

// The test clock stands still between the two polls, so the second can only get through if the
// failure left no time behind.
TEST(KickoffPoll, AFailedQuestionIsLoggedAndRecordsNoSpacing) {
    TasksBench b;
    b.api.script("GET", "/v1/agent-kickoffs/mine", {.status = 502, .body = fakes::pb_error_body(502, "no kickoffs today")});
    poll(b);
    EXPECT_EQ(b.log_lines(),
              std::vector<std::string>{"agent host: could not ask for the kickoffs nobody took: no kickoffs today (502)"});
    EXPECT_FALSE(busy(b));
    poll(b);  // at once, whatever the time
    EXPECT_EQ(asks(b), 2u);
    std::lock_guard lock(b.host->poll_mutex);
    // The second poll was answered and did record its time. The field is read under the same lock
    // as the busy mark.
    EXPECT_TRUE(b.host->poll.last_poll.has_value());
}

// Of the five entries only k2 and k3 can be used. The others have an empty board, no id, or a card
// that is not a string, and must be passed over without stopping the ones behind them.
TEST(KickoffPoll, OpensEachKickoffsCardChatAndClaimsItsMessageOnceMoreAfterARefresh) {
    TasksBench b;
    b.api.set_kickoffs(J(R"([
        {"id":"k1","card":"c1","board":""},
        {"id":"k2","card":"c2","board":"b2"},
        {"card":"c4","board":"b4"},
        {"id":"k3","card":"c3","board":"b3"},
        {"id":"k5","card":5,"board":"b5"}
    ])"));
    // k2's message is in the thread at once; k3's only once the thread was loaded again.
    std::map<std::string, int> loads_at_claim;
    // Counts the claim attempts per kickoff: k2 succeeds on its first, k3 fails once and succeeds
    // on its second, which forces the reload.
    b.claims = [&](std::string const& id) {
        if (id == "k2") return true;
        return ++loads_at_claim[id] > 1;
    };
    poll(b);
    using Call = TasksBench::Call;
    // An expire comes before each claim, so k2 takes one pair of calls and k3 two. The skipped
    // entries leave no call at all.
    EXPECT_EQ(b.calls, (std::vector<Call>{{"expire", "c2", ""}, {"claim", "c2", "k2"},
                                          {"expire", "c3", ""}, {"claim", "c3", "k3"},
                                          {"expire", "c3", ""}, {"claim", "c3", "k3"}}));
    std::vector<std::string> held;
    for (auto const& chat : b.held()) held.push_back(TasksBench::chat_name(*chat));
    EXPECT_EQ(held, (std::vector<std::string>{"c2", "c3"}));
    EXPECT_EQ(b.loads, 3);  // c2 and c3 opened, c3 loaded once more
    // The key holds the board as well as the card, both taken from the kickoff entry.
    EXPECT_EQ(std::get<CardChat>(b.held()[1]->key), (CardChat{"c3", "b3"}));
    EXPECT_FALSE(busy(b));
}

// Here the bench uses the real relay instead of recorded calls. The first load returns an empty
// thread, the second one the message whose kickoff_push equals the kickoff's id k1, and the relay
// must then hold it as pending under its cid r_m1.
TEST(KickoffPoll, TheRelayClaimsAKickoffsMessageThatReachesTheThreadOnlyWithARefresh) {
    TasksBench b;
    b.use_real_relay();
    b.thread_messages = [](int load) {
        std::vector<json::Value> messages;
        if (load >= 2)
            messages.push_back(J(R"({"cid":"r_m1","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"})"));
        return messages;
    };
    b.api.set_kickoffs(J(R"([{"id":"k1","card":"c1","board":"b1"}])"));
    poll(b);
    ASSERT_EQ(b.held().size(), 1u);
    EXPECT_EQ(b.loads, 2);
    EXPECT_EQ(TasksBench::pending(*b.held()[0]), (std::set<std::string>{"r_m1"}));
}

// The gate keeps the first poll waiting for its answer, so the two polls started meanwhile show
// the difference: the ordinary one gives up, the immediate one waits its turn.
TEST(KickoffPoll, TheImmediatePollWaitsForARunningOneThenAsksAgain) {
    TasksBench b;
    b.api.gate("GET", "/v1/agent-kickoffs/mine");
    auto running = b.begin(claim_open_kickoffs(b.host));
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.api.at_gate(); }, 20s));
    // Begun rather than finished, since it cannot end before the gate opens.
    auto now = b.begin(poll_kickoffs_now(b.host));
    b.finish(claim_open_kickoffs(b.host));  // another poll runs: this one ends at once
    EXPECT_EQ(asks(b), 1u);
    b.api.open_gate();
    ASSERT_TRUE(test::run_until(b.io, [&] { return *running && *now; }, 20s));
    EXPECT_EQ(asks(b), 2u);  // although the first answer is not 4 s old
    EXPECT_FALSE(busy(b));
}

// The first half aborts a poll in the middle of its request, which must clear the busy mark, or
// later polls would find one running for good. The second half sets the mark by hand, so that only
// the stop of the host can end the waiting poll.
TEST(KickoffPoll, AnAbortedPollLeavesNoBusyMarkAndTheImmediatePollEndsWithTheHost) {
    TasksBench b;
    b.api.gate("GET", "/v1/agent-kickoffs/mine");
    auto task = HostTask::spawn(b.io.get_executor(), claim_open_kickoffs(b.host));
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.api.at_gate(); }, 20s));
    EXPECT_TRUE(busy(b));
    task.abort();
    ASSERT_TRUE(test::run_until(b.io, [&] { return task.finished(); }, 20s));
    EXPECT_FALSE(busy(b));
    b.api.open_gate();

    {
        std::lock_guard lock(b.host->poll_mutex);
        b.host->poll.busy = true;  // a poll that never ends
    }
    auto now = b.begin(poll_kickoffs_now(b.host));
    // A short wait is enough to show that the immediate poll is really waiting before the host is
    // stopped.
    ASSERT_FALSE(test::run_until(b.io, [&] { return *now; }, 50ms));
    mark_host_stopped(*b.agents);
    ASSERT_TRUE(test::run_until(b.io, [&] { return *now; }, 20s));
    // Still the single question of the aborted poll: the immediate one ended without asking.
    EXPECT_EQ(asks(b), 1u);
}

TEST(KickoffPoll, ThePeriodicTaskPollsAtOnceAndOnEveryTick) {
    TasksBench b;
    b.mono = Clock::time_point{};  // the spacing never holds a tick back here
    // Each reading of this clock is 10 s after the previous one, well over the 4 s spacing, so the
    // 20 ms period alone sets the pace.
    b.host->task_parts.monotonic = [] {
        static std::int64_t step = 0;
        return Clock::time_point{} + std::chrono::seconds(10 * ++step);
    };
    auto task = HostTask::spawn(b.io.get_executor(), kickoff_poll_task(b.host, KickoffPollLimits{.period = 20ms}));
    ASSERT_TRUE(test::run_until(b.io, [&] { return asks(b) >= 3; }, 20s));
    // The task runs until it is aborted, and the test waits for its end so that it does not
    // outlive the bench.
    task.abort();
    ASSERT_TRUE(test::run_until(b.io, [&] { return task.finished(); }, 20s));
}

}  // namespace PALVENOR_TEST_UNIT
