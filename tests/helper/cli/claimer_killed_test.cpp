// ctest-label: relay cli
// Two of the person's computers, each a `run` of its own, against the workspace simulator: the one
// that claimed the person's message is killed (-9) before it answers, and the person writes a second
// message into the thread before or after that. The other computer takes the thread's waiting
// messages whole: both in one prompt, in the thread's order, answered once.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/src/agents/device.h"
#include "test_support/processes.h"
#include "tests/helper/cli/new_user.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
using test::Chat, test::NewUser;

struct Case {
    bool pinned;       // the thread is on the computer that claims (else on none)
    bool after_death;  // the second message comes 5 s after the kill (else between the claim and the kill)
};

std::string name_of(Case const& c) {
    return fmt::format("{}SecondMessage{}", c.pinned ? "Pinned" : "Unpinned", c.after_death ? "AfterTheKill" : "BeforeTheKill");
}
void PrintTo(Case const& c, std::ostream* out) { *out << name_of(c); }

class TheClaimerIsKilled : public ::testing::TestWithParam<Case> {};

TEST_P(TheClaimerIsKilled, TheOtherComputerAnswersBothMessagesInOnePromptOnce) {
    auto const c = GetParam();
    test::TempDir files;
    auto const open = files.path() / "open";      // lets the agent's "block" prompts end
    auto const second_now = files.path() / "m2";  // the person writes the second message once it is there
    auto const asked_first = files.path() / "first.jsonl";  // what each computer's test agent was asked
    auto const asked_other = files.path() / "other.jsonl";
    auto const record = [](std::filesystem::path const& file) { return fmt::format("export ACP_TEST_RECORD='{}'\n", file.string()); };
    std::string const m1 = fmt::format("block {}", open.string());
    std::string const m2 = "and the tests too";
    // The chat is made once both computers run; pinned, it is on the one whose agents ran first.
    NewUser first(Chat{.text = m1,
                       .cues = record(asked_first),
                       .then = m2,
                       .then_after = second_now.string(),
                       .hosts = 2,
                       .unpinned = !c.pinned});
    NewUser other(first, record(asked_other));
    auto const log = [&] { return test::report_and_logs(first, other); };
    ASSERT_TRUE(first.start()) << log();
    ASSERT_TRUE(other.start()) << log();

    // One of them takes the first message (pinned, the thread's computer): its agent holds the prompt,
    // so its claim stood the read-back, whichever claim was written first. It is the claimer.
    auto const first_claimed = test::first_prompted_with(m1, asked_first, asked_other, 120s);
    ASSERT_TRUE(first_claimed.has_value()) << log();
    auto const devices = std::pair{helper::device_id(first.agent_home.path()).value(), helper::device_id(other.agent_home.path()).value()};
    auto const claimer_device = *first_claimed ? devices.first : devices.second;
    auto& claimer = *first_claimed ? first : other;
    auto& taker = *first_claimed ? other : first;
    auto const& claimer_asked = *first_claimed ? asked_first : asked_other;
    auto const& taker_asked = *first_claimed ? asked_other : asked_first;
    std::string pinned_to = "(no thread)";
    for (auto const& line : first.sim.lines())
        if (line.starts_with("thread: "))
            pinned_to = json::text_or_empty(json::Value::parse(line.substr(8), nullptr, false), "device");
    EXPECT_EQ(pinned_to, c.pinned ? claimer_device : "") << log();
    auto const ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    auto const wrote = "wrote: " + json::Value(m2).dump();
    if (!c.after_death) {
        // The claimer runs its turn when the person writes again.
        test::write_file(second_now, "");
        ASSERT_GE(first.sim.wait_for(wrote), 0) << log();
    }
    ASSERT_EQ(::kill(claimer.run->pid(), SIGKILL), 0);
    auto const killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(claimer.run->wait_for(60s));
    claimer.run.reset();
    if (c.after_death) {
        std::this_thread::sleep_for(5s);  // the person writes again 5 s after the claimer went
        test::write_file(second_now, "");
        ASSERT_GE(first.sim.wait_for(wrote), 0) << log();
    }
    test::write_file(open, "");

    // The other computer prompts its agent with both messages, in the thread's order, and answers.
    auto const replies = [&] {
        auto const lines = first.sim.lines();
        return std::ranges::count_if(lines, [](std::string const& l) { return l.starts_with("reply finished:"); });
    };
    auto const both_answered = test::eventually([&] {
        auto const prompts = test::recorded_prompts(taker_asked);
        return test::prompts_holding(prompts, m1) >= 1 && test::prompts_holding(prompts, m2) >= 1 && replies() >= 1;
    }, 300s);
    auto const took = std::chrono::steady_clock::now() - killed;
    auto const dump_prompts = [&] {
        std::string out;
        for (auto const& p : test::recorded_prompts(claimer_asked)) out += "the claimer's prompt: " + json::Value(p).dump() + "\n";
        for (auto const& p : test::recorded_prompts(taker_asked)) out += "the other's prompt: " + json::Value(p).dump() + "\n";
        return out;
    };
    std::cout << fmt::format("{}: {} {} ms after the kill\n", name_of(c),
                             both_answered ? "both messages prompted and answered by the other computer"
                                           : "not both prompted and answered by the other computer",
                             ms(took))
              << dump_prompts();
    if (!both_answered) {
        // The simulator's report then holds the records as they were left.
        taker.end_run();
        first.sim.finish();
    }
    ASSERT_TRUE(both_answered) << log();
    ASSERT_TRUE(test::eventually([&] { return taker.agents() && taker.agents()->tasks == 0; })) << log();
    ASSERT_TRUE(taker.end_run());
    first.sim.finish();
    auto const lines = first.sim.lines();

    // One prompt of the other holds each message, the first before the second; the claimer answered
    // nothing, and one reply came.
    auto const prompts = test::recorded_prompts(taker_asked);
    EXPECT_EQ(test::prompts_holding(prompts, m1), 1u) << dump_prompts();
    EXPECT_EQ(test::prompts_holding(prompts, m2), 1u) << dump_prompts();
    auto const together = std::ranges::find_if(prompts, [&](std::string const& p) {
        auto const at = p.find(m1);
        return at != std::string::npos && p.find(m2, at) != std::string::npos;
    });
    EXPECT_NE(together, prompts.end()) << dump_prompts();
    EXPECT_EQ(std::ranges::count_if(lines, [](std::string const& l) { return l.starts_with("reply finished:"); }), 1)
        << log();
    // It is the agent's answer to the prompt that begins with the first message.
    EXPECT_EQ(std::ranges::count(lines, fmt::format(R"(reply finished: "unblocked by {}")", open.string())), 1) << log();
    EXPECT_LE(test::recorded_prompts(claimer_asked).size(), 1u) << dump_prompts();
    test::expect_persons_messages_kept(lines, log());
}

INSTANTIATE_TEST_SUITE_P(, TheClaimerIsKilled,
                         ::testing::Values(Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}),
                         [](::testing::TestParamInfo<Case> const& info) { return name_of(info.param); });

}  // namespace PALVENOR_TEST_UNIT
