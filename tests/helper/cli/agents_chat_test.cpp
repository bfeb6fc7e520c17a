// ctest-label: supervisor cli
// A person's chat with an agent on this computer, end to end as a new user meets it (see new_user.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/helper/cli/new_user.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Chat, test::NewUser;

constexpr char const* kReplyAfterApproval =
    R"(reply finished: "permission {\"outcome\":\"selected\",\"optionId\":\"allow\"}\n\nsecond")";

TEST(AgentsChat, APersonsMessageGetsTheStreamedReplyAnApprovalAnsweredOnceAndATitle) {
    NewUser user(Chat{.answer = true});
    ASSERT_TRUE(user.start()) << test::read_text(user.home.path() / "helper.log");
    auto const asked = user.sim.wait_for(R"(approval: "Edit main.c")");
    ASSERT_GE(asked, 0) << user.sim.report() << test::read_text(user.home.path() / "helper.log");

    // While the turn awaits the person, the agents status counts it.
    ASSERT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 1; })) << user.sim.report();
    auto const status = test::run_helper({"agents", "status"}, user.env);
    EXPECT_EQ(status.status.code, 0);
    auto const device = user.agents()->device;
    EXPECT_TRUE(device.starts_with("c")) << device;
    EXPECT_TRUE(status.out.starts_with(fmt::format("{:<28} running here, 1 task(s) now (device {})\n\n", user.address, device)))
        << status.out;
    EXPECT_NE(status.out.find("\n  Codex        linked\n"), std::string::npos) << status.out;
    for (auto const* tool : {"\n  Claude Code  ", "\n  Cursor       ", "\n  Grok Build   ", "\n  Antigravity  "})
        EXPECT_NE(status.out.find(tool), std::string::npos) << tool << status.out;
    EXPECT_EQ(user.sim.index_of("answered: allow_once"), -1);

    test::write_file(user.gate, "");
    auto const answered = user.sim.wait_for("answered: allow_once");
    auto const decided = user.sim.wait_for("approval decided: apply");
    auto const finished = user.sim.wait_for(kReplyAfterApproval);
    auto const titled = user.sim.wait_for(R"(title: "turn-demo permission")");
    ASSERT_GE(finished, 0) << user.sim.report();
    EXPECT_GE(titled, 0) << user.sim.report();
    // In order: the first words, the question, the person's answer, the rest of the reply.
    auto const first = user.sim.index_of(R"(reply finished: "first ")");
    auto const streamed = user.sim.index_of(R"(reply streaming: "first ")");
    EXPECT_GE(first, 0) << user.sim.report();
    EXPECT_TRUE(streamed >= 0 && streamed < asked) << user.sim.report();
    EXPECT_LT(asked, answered);
    EXPECT_LT(answered, decided);
    EXPECT_LT(answered, finished);
    // The turn is over: nothing runs.
    EXPECT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 0; })) << user.sim.report();
    user.stop_and_check();
}

TEST(AgentsChat, ALinkedToolWhoseProgramIsGoneTellsThePersonInTheChat) {
    NewUser user;
    ASSERT_TRUE(user.start([&] {
        fs::remove(user.bin / "codex-acp");
        // The adapter's package through npx is what the host falls back on: here npx has no network.
        test::write_file(user.bin / "npx", "#!/bin/sh\necho 'npx: offline' >&2\nexit 1\n", true);
    })) << test::read_text(user.home.path() / "helper.log");
    auto const noticed =
        user.sim.wait_for(R"(notice: "Could not reach your agent. Check that your computer is online and try again.")");
    ASSERT_GE(noticed, 0) << user.sim.report() << test::read_text(user.home.path() / "helper.log");
    EXPECT_EQ(user.sim.report().find("reply "), std::string::npos) << user.sim.report();
    // Nothing runs on: the claim ended with the notice.
    EXPECT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 0; })) << user.sim.report();
}

TEST(AgentsChat, CtrlCOfRunMidTurnStopsAndLeavesNoLockAndNoAgent) {
    NewUser user;
    ASSERT_TRUE(user.start()) << test::read_text(user.home.path() / "helper.log");
    ASSERT_GE(user.sim.wait_for(R"(approval: "Edit main.c")"), 0) << user.sim.report();
    user.stop_and_check();
    EXPECT_EQ(user.sim.index_of(kReplyAfterApproval), -1) << user.sim.report();
}

}  // namespace PALVENOR_TEST_UNIT
