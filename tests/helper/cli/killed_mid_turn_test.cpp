// ctest-label: relay cli
// A `run` killed (-9) in the middle of a turn, end to end against the workspace simulator: whoever
// answers the person's message afterwards (the next run of the same computer, or the person's other
// computer) answers it once and closes what the killed run left in the chat, its reply no longer
// streaming but stopped and its approval expired. No chat keeps a reply streaming or an approval open.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "helper/src/agents/device.h"
#include "test_support/processes.h"
#include "tests/helper/cli/new_user.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
using test::Chat, test::NewUser;

long long ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::size_t count_starting(std::vector<std::string> const& lines, std::string const& prefix) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](std::string const& l) { return l.starts_with(prefix); }));
}
void print_prompts(std::string_view whose, std::filesystem::path const& asked) {
    for (auto const& p : test::recorded_prompts(asked))
        std::cout << whose << " prompt: " << json::Value(p).dump() << "\n";
}

// What the chat was left with: the simulator's lines once the run that answered ended with no task
// running, or at once when it did not answer (the report then holds the records as they were left).
std::vector<std::string> left_in_the_chat(NewUser& answerer, test::Sim& sim, bool answered) {
    if (answered)
        EXPECT_TRUE(test::eventually([&] { return answerer.agents() && answerer.agents()->tasks == 0; }));
    EXPECT_TRUE(answerer.end_run());
    sim.finish();
    return sim.lines();
}
// The test agent's cues: it records what it is asked in `file`, and it reads the person's message past
// the replayed chat that a session opened anew is first prompted with.
std::string agent_cues(std::filesystem::path const& file) {
    return fmt::format("export ACP_TEST_RECORD='{}'\nexport ACP_TEST_PAST_CONTEXT=1\n", file.string());
}

// The reply of "turn-demo permission" after the person allowed the edit.
constexpr char const* kReplyAfterApproval =
    R"(reply finished: "permission {\"outcome\":\"selected\",\"optionId\":\"allow\"}\n\nsecond")";

// When the person answers, once the next run runs.
enum class Answer {
    WhatIsOpen,  // at once: the killed run's approval too, when the person gets to it before it expired
    TheNextRunsRequest,  // only once the next run asked again
};

// One computer: the agent said its first words and waits for the person's approval when `run` is
// killed. The next `run` of the computer starts, and only then does the person answer. The message is
// prompted again and answered once; the killed run's first words are a stopped reply and its approval
// is expired, whether the person's answer reached it first or not.
void the_next_run_answers_once(Answer when) {
    test::TempDir files;
    auto const asked = files.path() / "requests.jsonl";  // what the test agent was asked, by either run
    NewUser user(Chat{.answer = true, .cues = agent_cues(asked)});
    auto const log = [&] { return user.sim.report() + test::read_text(user.home.path() / "helper.log"); };
    ASSERT_TRUE(user.start()) << log();
    ASSERT_GE(user.sim.wait_for(R"(approval: "Edit main.c")", 120s), 0) << log();
    ASSERT_GE(user.sim.index_of(R"(reply streaming: "first ")"), 0) << log();

    ASSERT_EQ(::kill(user.run->pid(), SIGKILL), 0);
    auto const killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(user.run->wait_for(60s));
    user.run.reset();
    auto const asked_before = test::read_text(asked).size();
    ASSERT_TRUE(user.start_again()) << log();
    auto const running = std::chrono::steady_clock::now();
    if (when == Answer::TheNextRunsRequest) {
        ASSERT_TRUE(
            test::eventually([&] { return count_starting(user.sim.lines(), "approval: ") >= 2; }, 300s))
            << log();
    }
    test::write_file(user.gate, "");  // the person answers what the chat shows open from now on

    auto const answered = user.sim.wait_for(kReplyAfterApproval, 300s) >= 0;
    auto const took = std::chrono::steady_clock::now() - killed;
    std::cout << fmt::format(
        "killed while its approval waited, the person answering {}: {} {} ms after the kill, {} ms "
        "after the next run's agents ran\n",
        when == Answer::WhatIsOpen ? "at once" : "the next run's request",
        answered ? "answered by the next run" : "not answered", ms(took),
        ms(std::chrono::steady_clock::now() - running));
    print_prompts("the agent's", asked);
    auto const lines = left_in_the_chat(user, user.sim, answered);
    ASSERT_TRUE(answered) << log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "left: 0 replies streaming, 0 approvals open") << log();
    // The killed run's first words are a reply that was stopped, and its approval expired; the next run
    // asked again and the person's answer to that went through.
    EXPECT_EQ(std::ranges::count(lines, std::string(R"(reply stopped: "first ")")), 1) << log();
    EXPECT_EQ(count_starting(lines, "approval: "), 2u) << log();
    EXPECT_EQ(std::ranges::count(lines, std::string("approval decided: expired")), 1) << log();
    EXPECT_EQ(std::ranges::count(lines, std::string("approval decided: apply")), 1) << log();
    // The message was answered once: one prompt of the next run, whose reply after the approval is
    // the one reply that ends the turn.
    auto const prompts = test::recorded_prompts(asked, asked_before);
    EXPECT_EQ(test::prompts_holding(prompts, "turn-demo permission"), 1u) << log();
    EXPECT_EQ(std::ranges::count(lines, std::string(kReplyAfterApproval)), 1) << log();
    EXPECT_EQ(count_starting(lines, "reply finished: \"permission "), 1u) << log();
    test::expect_persons_messages_kept(lines, log());
}

TEST(TheRunIsKilledWhileItsApprovalWaits,
     ThePersonAnsweringAtOnceTheNextRunAnswersOnceAndClosesTheKilledRunsReplyAndApproval) {
    the_next_run_answers_once(Answer::WhatIsOpen);
}

TEST(TheRunIsKilledWhileItsApprovalWaits,
     ThePersonAnsweringTheNextRunsRequestItAnswersOnceAndClosesTheKilledRunsReplyAndApproval) {
    the_next_run_answers_once(Answer::TheNextRunsRequest);
}

// Two of the person's computers: the one that claimed the message is killed while its reply streams.
// The other prompts its agent with the message once and answers it, and the killed computer's reply is
// finished as stopped, no longer streaming beside the answer.
void the_other_answers_once_and_finishes_the_dead_reply(bool pinned) {
    test::TempDir files;
    auto const go_on = files.path() / "go-on";  // the agent's "gated" turns go on once it and go-on.end exist
    auto const asked_first = files.path() / "first.jsonl";
    auto const asked_other = files.path() / "other.jsonl";
    std::string const message = fmt::format("gated {}", go_on.string());
    NewUser first(Chat{.text = message, .cues = agent_cues(asked_first), .hosts = 2, .unpinned = !pinned});
    NewUser other(first, agent_cues(asked_other));
    auto const log = [&] { return test::report_and_logs(first, other); };
    ASSERT_TRUE(first.start()) << log();
    ASSERT_TRUE(other.start()) << log();

    // The claimer is the computer whose agent was prompted; its reply streams its first part.
    auto const first_claimed = test::first_prompted_with(message, asked_first, asked_other, 120s);
    ASSERT_TRUE(first_claimed.has_value()) << log();
    ASSERT_GE(first.sim.wait_for(R"(reply streaming: "part one. ")", 60s), 0) << log();
    auto& claimer = *first_claimed ? first : other;
    auto& taker = *first_claimed ? other : first;
    auto const& claimer_asked = *first_claimed ? asked_first : asked_other;
    auto const& taker_asked = *first_claimed ? asked_other : asked_first;
    if (pinned) EXPECT_TRUE(*first_claimed) << "the thread is on the first computer\n" << log();
    auto const claimer_device = helper::device_id(claimer.agent_home.path()).value();

    ASSERT_EQ(::kill(claimer.run->pid(), SIGKILL), 0);
    auto const killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(claimer.run->wait_for(60s));
    claimer.run.reset();
    test::write_file(go_on, "");
    test::write_file(go_on.string() + ".end", "");

    auto const finished_whole = [](std::string const& l) {
        return l.starts_with("reply finished:") && l.find("part three.") != std::string::npos;
    };
    auto const answered = test::eventually(
        [&] {
            return test::prompts_holding(test::recorded_prompts(taker_asked), message) >= 1 &&
                   std::ranges::any_of(first.sim.lines(), finished_whole);
        },
        300s);
    auto const took = std::chrono::steady_clock::now() - killed;
    std::cout << fmt::format(
        "{} thread, the claimer {} killed mid-reply: {} {} ms after the kill\n",
        pinned ? "pinned" : "unpinned", claimer_device,
        answered ? "answered by the other computer" : "not answered by the other computer", ms(took));
    print_prompts("the claimer's", claimer_asked);
    print_prompts("the other's", taker_asked);
    auto const lines = left_in_the_chat(taker, first.sim, answered);
    ASSERT_TRUE(answered) << log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "left: 0 replies streaming, 0 approvals open") << log();
    // The killed computer's reply, its first part, is stopped; the other's is the one finished reply.
    EXPECT_EQ(std::ranges::count(lines, std::string(R"(reply stopped: "part one. ")")), 1) << log();
    EXPECT_EQ(count_starting(lines, "reply finished:"), 1u) << log();
    EXPECT_EQ(std::ranges::count_if(lines, finished_whole), 1) << log();
    // Each computer's agent was prompted with the message once: the claimer's prompt died with it.
    EXPECT_EQ(test::prompts_holding(test::recorded_prompts(claimer_asked), message), 1u) << log();
    EXPECT_EQ(test::prompts_holding(test::recorded_prompts(taker_asked), message), 1u) << log();
    test::expect_persons_messages_kept(lines, log());
}

TEST(TheClaimerIsKilledMidReply, InAThreadPinnedToItTheOtherAnswersOnceAndFinishesTheDeadReply) {
    the_other_answers_once_and_finishes_the_dead_reply(true);
}

TEST(TheClaimerIsKilledMidReply, InAnUnpinnedThreadTheOtherAnswersOnceAndFinishesTheDeadReply) {
    the_other_answers_once_and_finishes_the_dead_reply(false);
}

}  // namespace PALVENOR_TEST_UNIT
