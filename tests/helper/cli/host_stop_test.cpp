// ctest-label: supervisor cli
// The host stops during a turn, by `agents off` or by SIGTERM to `run`, end to end against the
// workspace simulator: the stop finishes what the turn leaves (no reply left streaming, no approval
// left open), and a message that got no reply at all is answered once the agents run again.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "test_support/processes.h"
#include "tests/helper/cli/new_user.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
using test::Chat, test::NewUser;

enum class Stop { AgentsOff, Terminate };
enum class Left { Streamed, Initializing, NoOutputYet, ApprovalOpen };

struct Case {
    Stop stop;
    Left left;
};

std::string name_of(Case const& c) {
    std::string const stop = c.stop == Stop::AgentsOff ? "AgentsOff" : "Sigterm";
    switch (c.left) {
        case Left::Streamed: return stop + "WithOutputStreamed";
        case Left::Initializing: return stop + "WithTheAdapterStillInInitialize";
        case Left::NoOutputYet: return stop + "WithNoOutputYet";
        case Left::ApprovalOpen: return stop + "WithAnApprovalOpen";
    }
    return stop;
}
void PrintTo(Case const& c, std::ostream* out) { *out << name_of(c); }

class TheHostStopsDuringATurn : public ::testing::TestWithParam<Case> {
protected:
    // "hold" in place holds the host's adapter in initialize; "open" lets the gated prompts go on.
    test::TempDir files;
    std::filesystem::path hold = files.path() / "hold";
    std::filesystem::path open = files.path() / "open";
    std::filesystem::path requests = files.path() / "requests.jsonl";  // what the test agent was asked

    Chat chat() const {
        switch (GetParam().left) {
            case Left::Streamed: return {.text = fmt::format("gated {}", open.string())};
            case Left::Initializing:
                return {.text = fmt::format("block {}", open.string()),
                        .cues = fmt::format("if [ -e '{}' ]; then export ACP_TEST_GATE='initialize:{}'; fi\n", hold.string(),
                                            open.string())};
            case Left::NoOutputYet:
                return {.text = fmt::format("block {}", open.string()),
                        .cues = fmt::format("export ACP_TEST_RECORD='{}'\n", requests.string())};
            case Left::ApprovalOpen: return {};
        }
        return {};
    }
};

TEST_P(TheHostStopsDuringATurn, FinishesWhatTheTurnLeavesAndAnswersAnUnansweredMessageAfterTheRestart) {
    auto const [stop, left] = GetParam();
    NewUser user(chat());
    auto const log = [&] { return user.sim.report() + test::read_text(user.home.path() / "helper.log"); };
    ASSERT_TRUE(user.start([&] { test::write_file(hold, ""); })) << log();

    // The turn is where the case leaves it.
    switch (left) {
        case Left::Streamed: ASSERT_GE(user.sim.wait_for(R"(reply streaming: "part one. ")"), 0) << log(); break;
        case Left::Initializing:
            // The host took the message and waits for its adapter, which does not answer initialize.
            ASSERT_GE(user.sim.wait_for(fmt::format(R"(claimed: "block {}")", open.string())), 0) << log();
            ASSERT_TRUE(test::eventually([&] { return user.adapters().size() >= 2; })) << log();  // the link's, the host's
            break;
        case Left::NoOutputYet:
            ASSERT_TRUE(test::eventually([&] {
                return test::read_text(requests).find(R"("method":"session/prompt")") != std::string::npos;
            })) << log();
            break;
        case Left::ApprovalOpen: ASSERT_GE(user.sim.wait_for(R"(approval: "Edit main.c")"), 0) << log(); break;
    }

    auto const started = user.adapters();
    if (stop == Stop::AgentsOff) {
        auto const off = test::run_helper({"agents", "off"}, user.env);
        ASSERT_EQ(off.status.code, 0) << off.err;
        ASSERT_TRUE(user.agents_in_state("off")) << log();
    } else {
        ASSERT_EQ(::kill(user.run->pid(), SIGTERM), 0);
        auto const ended = user.run->wait_for(60s);
        ASSERT_TRUE(ended);
        user.run.reset();
        EXPECT_EQ(ended->code, 130);
    }
    EXPECT_TRUE(test::eventually([&] {
        return std::ranges::none_of(started, [](pid_t pid) { return ::kill(pid, 0) == 0; });
    }, 10s)) << "no adapter left";
    // Nor the agents lock ("lock-{workspace}" in the agent-host home).
    auto const locks = [&] {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(user.agent_home.path()))
            if (entry.path().filename().string().starts_with("lock-")) names.push_back(entry.path().filename().string());
        return names;
    };
    EXPECT_TRUE(test::eventually([&] { return locks().empty(); }, 10s)) << fmt::format("{}", fmt::join(locks(), ", "));
    // What the stop finished is in the workspace once it is over.
    switch (left) {
        case Left::Streamed: EXPECT_GE(user.sim.wait_for(R"(reply stopped: "part one. ")"), 0) << log(); break;
        case Left::ApprovalOpen:
            EXPECT_GE(user.sim.wait_for("approval decided: expired"), 0) << log();
            EXPECT_GE(user.sim.wait_for(R"(reply stopped: "first ")"), 0) << log();
            break;
        case Left::Initializing:
        case Left::NoOutputYet: break;
    }

    // The agents run again, and nothing holds the turns back any more.
    test::write_file(open, "");
    if (stop == Stop::AgentsOff) {
        auto const on = test::run_helper({"agents", "on"}, user.env);
        ASSERT_EQ(on.status.code, 0) << on.err;
        ASSERT_TRUE(user.agents_in_state("running")) << log();
    } else {
        ASSERT_TRUE(user.start_run()) << log();
    }
    if (left == Left::Initializing || left == Left::NoOutputYet) {
        // The message that got no reply at all is taken again and answered.
        EXPECT_GE(user.sim.wait_for(fmt::format(R"(reply finished: "unblocked by {}")", open.string())), 0) << log();
    }
    ASSERT_TRUE(user.end_run());
    user.sim.finish();
    auto const lines = user.sim.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "left: 0 replies streaming, 0 approvals open") << log();
    // Each message has one answer: a reply that the stop finished is the message's answer, and the
    // message that got none is answered once after the restart.
    auto const report = user.sim.report();
    auto count = [&](std::string const& text) {
        std::size_t n = 0;
        for (auto at = report.find(text); at != std::string::npos; at = report.find(text, at + 1)) ++n;
        return n;
    };
    if (left == Left::Streamed || left == Left::ApprovalOpen) EXPECT_EQ(count("reply finished:"), 0u) << log();
    else EXPECT_EQ(count(fmt::format(R"(reply finished: "unblocked by {}")", open.string())), 1u) << log();
    EXPECT_EQ(user.sim.report().find("notice:"), std::string::npos) << log();
}

// `run` killed (-9) once its claim of the person's message is in the workspace, before any reply; with
// `then`, the person writes that second message into the thread while it is down. The next `run`
// takes the messages again and answers them once, both in one prompt.
void answered_once_by_the_next_run(std::string const& then = {}) {
    test::TempDir files;
    auto const open = files.path() / "open";
    auto const down = files.path() / "down";                // the person writes the second message once it is there
    auto const requests = files.path() / "requests.jsonl";  // what the test agent was asked
    Chat chat{.text = fmt::format("block {}", open.string())};
    if (!then.empty()) {
        chat.cues = fmt::format("export ACP_TEST_RECORD='{}'\n", requests.string());
        chat.then = then;
        chat.then_after = down.string();
    }
    NewUser user(chat);
    auto const log = [&] { return user.sim.report() + test::read_text(user.home.path() / "helper.log"); };
    ASSERT_TRUE(user.start()) << log();
    ASSERT_GE(user.sim.wait_for(fmt::format(R"(claimed: "block {}")", open.string())), 0) << log();
    auto const claimed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(user.run->pid(), SIGKILL), 0);
    ASSERT_TRUE(user.run->wait_for(60s));
    user.run.reset();
    if (!then.empty()) {
        test::write_file(down, "");
        ASSERT_GE(user.sim.wait_for("wrote: " + json::Value(then).dump()), 0) << log();
    }
    auto const asked_before = test::read_text(requests).size();

    test::write_file(open, "");
    ASSERT_TRUE(user.start_again()) << log();
    auto const running = std::chrono::steady_clock::now();
    auto const reply = fmt::format(R"(reply finished: "unblocked by {}")", open.string());
    ASSERT_GE(user.sim.wait_for(reply, 120s), 0) << log() << [&] {
        auto const ended = user.run->wait_for(0ms);
        return ended ? fmt::format("the new run ended: {}", ended->code) : std::string("the new run runs");
    }();
    auto const ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    auto const now = std::chrono::steady_clock::now();
    std::cout << fmt::format("killed after its claim{}: answered by the next run {} ms after the claim, {} ms after "
                             "that run's agents ran\n",
                             then.empty() ? "" : ", a second message meanwhile", ms(now - claimed), ms(now - running));
    ASSERT_TRUE(user.end_run());
    user.sim.finish();
    auto const lines = user.sim.lines();
    EXPECT_EQ(std::ranges::count(lines, reply), 1) << log();
    EXPECT_EQ(std::ranges::count_if(lines, [](std::string const& l) { return l.starts_with("reply finished:"); }), 1)
        << log();
    // The person's messages are the person's still: the runs wrote nothing into them but the relay's
    // fields of `extra`, and no computer's `device`.
    test::expect_persons_messages_kept(lines, log());
    if (then.empty()) return;
    // The next run's agent was prompted once, with the first message and then the second.
    auto const prompts = test::recorded_prompts(requests, asked_before);
    ASSERT_EQ(prompts.size(), 1u) << fmt::format("{}", fmt::join(prompts, " | ")) << log();
    auto const first = prompts[0].find(chat.text);
    EXPECT_NE(first, std::string::npos) << prompts[0];
    EXPECT_NE(prompts[0].find(then, first == std::string::npos ? 0 : first), std::string::npos) << prompts[0];
}

TEST(TheHostDiesAfterItsClaim, TheNextRunAnswersTheMessageOnce) { answered_once_by_the_next_run(); }

TEST(TheHostDiesAfterItsClaim, AMessageThatCameWhileItWasDownIsAnsweredWithTheFirstInOnePrompt) {
    answered_once_by_the_next_run("and the tests too");
}

// A thread whose `last_active` is older than the look-back of the catch-up after a restart (the
// workspace does not move it for the person's messages): its first message answered, the second
// claimed, then `run` killed (-9). The next run finds the second message and answers it once.
TEST(TheHostDiesAfterItsClaim, InAThreadLastActiveLongAgoTheNextRunAnswersTheMessageOnce) {
    test::TempDir files;
    auto const open = files.path() / "open";
    auto const next = files.path() / "next";  // the person writes the second message once it is there
    auto const requests = files.path() / "requests.jsonl";
    std::string const first = "stream 1";
    std::string const second = fmt::format("block {}", open.string());
    NewUser user(Chat{.text = first,
                      .cues = fmt::format("export ACP_TEST_RECORD='{}'\n", requests.string()),
                      .then = second,
                      .then_after = next.string(),
                      .active_ago = 600s});
    auto const log = [&] { return user.sim.report() + test::read_text(user.home.path() / "helper.log"); };
    ASSERT_TRUE(user.start()) << log();
    ASSERT_GE(user.sim.wait_for(R"(reply finished: "chunk 1")"), 0) << log();
    test::write_file(next, "");
    ASSERT_GE(user.sim.wait_for("claimed: " + json::Value(second).dump()), 0) << log();
    ASSERT_EQ(::kill(user.run->pid(), SIGKILL), 0);
    auto const killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(user.run->wait_for(60s));
    user.run.reset();
    auto const asked_before = test::read_text(requests).size();

    test::write_file(open, "");
    ASSERT_TRUE(user.start_again()) << log();
    auto const running = std::chrono::steady_clock::now();
    // The next run opens the thread afresh, its earlier turn replayed ahead of the message: the test
    // agent, which reads its cue at the prompt's start, ends the turn without a word, and the answer
    // is the host's for that. Any finished reply after the first is the second message's.
    auto const replies = [&] {
        auto const now = user.sim.lines();
        return std::ranges::count_if(now, [](std::string const& l) { return l.starts_with("reply finished:"); });
    };
    auto const answered = test::eventually([&] { return replies() >= 2; }, 180s);
    if (!answered) {
        // The simulator's report then holds the records as they were left.
        user.end_run();
        user.sim.finish();
    }
    ASSERT_TRUE(answered) << log();
    auto const ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    auto const now = std::chrono::steady_clock::now();
    std::cout << fmt::format("killed after its claim in a thread last active 600 s before it was made: answered by the "
                             "next run {} ms after the kill, {} ms after that run's agents ran\n",
                             ms(now - killed), ms(now - running));
    ASSERT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 0; })) << log();
    ASSERT_TRUE(user.end_run());
    user.sim.finish();
    auto const lines = user.sim.lines();
    // Each message has one answer, and each was in one prompt of the run that answered it.
    EXPECT_EQ(std::ranges::count_if(lines, [](std::string const& l) { return l.starts_with("reply finished:"); }), 2)
        << log();
    auto const holding = [](std::vector<std::string> const& prompts, std::string const& text) {
        return std::ranges::count_if(prompts, [&](std::string const& p) { return p.find(text) != std::string::npos; });
    };
    auto const all = test::recorded_prompts(requests);
    auto const next_run = test::recorded_prompts(requests, asked_before);
    for (auto const& p : all) std::cout << "prompt: " << json::Value(p).dump() << "\n";
    EXPECT_EQ(holding(all, first), 1) << log();
    EXPECT_EQ(holding(next_run, second), 1) << log();
    EXPECT_EQ(holding(next_run, first), 0) << log();
    test::expect_persons_messages_kept(lines, log());
}

// `run` ends in the middle of a turn whose adapter started a process that keeps running (its
// wrapper's `sleep 300 &`, as a command a coding agent runs would): killed with -9 or stopped with
// SIGTERM, nothing the adapter started is left.
enum class End { Killed, Stopped };
void PrintTo(End end, std::ostream* out) { *out << (end == End::Killed ? "kill -9" : "SIGTERM"); }

class TheRunEndsDuringATurn : public ::testing::TestWithParam<End> {};

TEST_P(TheRunEndsDuringATurn, NothingItsAdapterStartedIsLeft) {
    test::TempDir files;
    auto const open = files.path() / "open";
    auto const requests = files.path() / "requests.jsonl";
    auto const children = files.path() / "children.pids";
    NewUser user(Chat{.text = fmt::format("block {}", open.string()),
                      .cues = fmt::format("sleep 300 &\necho $! >> '{}'\nexport ACP_TEST_RECORD='{}'\n", children.string(),
                                          requests.string())});
    auto const log = [&] { return user.sim.report() + test::read_text(user.home.path() / "helper.log"); };
    // Every adapter started (the trial of `agents link`, then the host's) and the child each started.
    auto const started = [&] {
        auto pids = user.adapters();
        std::ifstream in(children);
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    };
    auto const left = [&] {
        std::vector<pid_t> alive;
        for (pid_t const pid : started())
            if (!test::process_gone(pid)) alive.push_back(pid);
        return alive;
    };
    struct Sweep {
        std::function<std::vector<pid_t>()> left;
        ~Sweep() {
            for (pid_t const pid : left()) ::kill(pid, SIGKILL);
        }
    } const sweep{left};
    ASSERT_TRUE(user.start()) << log();
    ASSERT_TRUE(test::eventually([&] {
        return test::read_text(requests).find(R"("method":"session/prompt")") != std::string::npos;
    })) << log();
    ASSERT_GE(started().size(), 4u);  // the trial's adapter and the host's at least, a child each

    auto const signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(user.run->pid(), GetParam() == End::Killed ? SIGKILL : SIGTERM), 0);
    auto const ended = user.run->wait_for(60s);
    ASSERT_TRUE(ended);
    user.run.reset();
    auto const all_gone = test::eventually([&] { return left().empty(); }, 30s);
    auto const took = std::chrono::steady_clock::now() - signalled;
    std::cout << fmt::format("{} during a turn: {} of {} processes left; the last gone {} ms after the signal\n",
                             GetParam() == End::Killed ? "kill -9" : "SIGTERM", left().size(), started().size(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_TRUE(all_gone) << fmt::format("left: {}", fmt::join(left(), ", "));
    if (GetParam() == End::Killed) EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(, TheRunEndsDuringATurn, ::testing::Values(End::Killed, End::Stopped),
                         [](::testing::TestParamInfo<End> const& info) {
                             return std::string(info.param == End::Killed ? "KilledWithSigkill" : "StoppedWithSigterm");
                         });

INSTANTIATE_TEST_SUITE_P(, TheHostStopsDuringATurn,
                         ::testing::Values(Case{Stop::AgentsOff, Left::Streamed}, Case{Stop::AgentsOff, Left::Initializing},
                                           Case{Stop::AgentsOff, Left::NoOutputYet}, Case{Stop::AgentsOff, Left::ApprovalOpen},
                                           Case{Stop::Terminate, Left::Streamed}, Case{Stop::Terminate, Left::Initializing},
                                           Case{Stop::Terminate, Left::NoOutputYet}, Case{Stop::Terminate, Left::ApprovalOpen}),
                         [](::testing::TestParamInfo<Case> const& info) { return name_of(info.param); });

}  // namespace PALVENOR_TEST_UNIT
