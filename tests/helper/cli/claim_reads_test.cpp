// ctest-label: relay cli
// A lone computer whose claim of the person's message cannot be read back, end to end against the
// workspace simulator: it lets the message go after its tries and answers it, once, when the
// workspace answers again.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "tests/helper/cli/new_user.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
using test::Chat, test::NewUser;

TEST(TheClaimCannotBeReadBack, TheMessageIsAnsweredOnceTheWorkspaceAnswersAgain) {
    test::TempDir files;
    auto const answers = files.path() / "reads-answer";
    NewUser user(Chat{.text = "stream 1", .claim_reads_fail_until = answers.string()});
    auto const log = [&] { return user.sim.report() + test::read_text(user.home.path() / "helper.log"); };
    ASSERT_TRUE(user.start()) << log();
    ASSERT_GE(user.sim.wait_for(R"(claimed: "stream 1")"), 0) << log();
    auto const claimed = std::chrono::steady_clock::now();

    // The read-backs fail until the computer gives the claim up; then the workspace answers again.
    ASSERT_TRUE(test::eventually([&] {
        return test::read_text(user.home.path() / "helper.log").find("could not settle the claim of message") !=
               std::string::npos;
    }, 120s)) << log();
    EXPECT_EQ(user.sim.index_of(R"(reply finished: "chunk 1")"), -1) << log();
    test::write_file(answers, "");

    auto const reply = std::string(R"(reply finished: "chunk 1")");
    ASSERT_GE(user.sim.wait_for(reply, 120s), 0) << log();
    std::cout << fmt::format("claim reads failed until it let go: answered {} ms after the claim\n",
                             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - claimed).count());
    user.stop_and_check();
    user.sim.finish();
    auto const lines = user.sim.lines();
    EXPECT_EQ(std::ranges::count(lines, reply), 1) << log();  // one reply record
    // Its claim was taken back when it let the message go, and the message was claimed anew.
    EXPECT_EQ(std::ranges::count(lines, R"(claimed: "stream 1")"), 2) << log();
    EXPECT_GE(std::ranges::count_if(lines, [](auto const& l) { return l.starts_with("claim reads refused: "); }), 1) << log();
    EXPECT_EQ(user.sim.report().find("notice:"), std::string::npos) << log();
}

}  // namespace PALVENOR_TEST_UNIT
