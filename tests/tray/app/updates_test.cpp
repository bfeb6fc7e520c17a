// ctest-label: shell
#include "tray/app/updates.h"

#include <thread>

#include <gtest/gtest.h>

#include "helper/src/home/registries.h"
#include "helper/src/link/update.h"
#include "test_support/own_process.h"
#include "test_support/tray_rig.h"
#include "tray/app/entry.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Update steps of an installed copy with a newer build in place; every relaunch is recorded.
struct Steps {
    // Full argument lists, program first. The entry is added before refuse is looked at, so a
    // relaunch that fails is counted too.
    std::vector<std::vector<std::string>> relaunched;
    std::optional<std::string> refuse;   // the relaunch's failure
    // This and installed are read through this when a step is called, so a test may change them
    // after install.
    bool running = false;
    bool installed = true;

    // Replaces the update steps with ones that start no real program. The lambdas hold a pointer
    // to this object, so it must stay where it is and live as long as the steps may be called. A
    // newer build is reported in every case; what varies is whether the copy is installed,
    // something runs, or the relaunch fails.
    void install() {
        set_update_steps(UpdateSteps{
            .program = [] { return fs::path("/opt/palvenor/palvenor-helper"); },
            .installed_folder = [this](fs::path const& p) { return installed ? std::optional(p) : std::nullopt; },
            .newer_build_ready = [](fs::path const&) { return true; },
            .anything_running = [this] { return running; },
            .relaunch = [this](fs::path const& program, std::vector<std::string> const& words) -> std::expected<void, Error> {
                std::vector<std::string> argv{program.string()};
                argv.insert(argv.end(), words.begin(), words.end());
                relaunched.push_back(argv);
                if (refuse) return fail(*refuse);
                return {};
            },
        });
    }
};

// Reads the failure that the process remembers, the way the window's state has it. A missing value
// or one that is not a string gives "", so the tables can write "no failure" as an empty text.
std::string state_failed(fs::path const& home) {
    auto const state = helper::update_state(home, "/opt/palvenor/palvenor-helper", [] { return false; });
    auto const* failed = json::member(state, "failed");
    return failed && failed->is_string() ? failed->get<std::string>() : "";
}

// One case of a person's restart. The update state belongs to the process: each case is a test of its
// own, whose rig begins with it as a new process has it.
struct RestartCase {
    // Becomes the last part of the test's name, where GoogleTest allows letters, digits and
    // underscores but no spaces.
    char const* name;
    bool running;
    std::optional<std::string> refuse;
    bool installed;
    // Counts attempts: "refused" expects 1, although nothing was started.
    std::size_t relaunches;
    bool exited;
    // Is about the line that announces the start. It is expected for "refused" too, so that line
    // may not depend on the relaunch succeeding.
    bool logged;
    char const* failed;
};

class APersonsRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(APersonsRestart, StartsTheNewVersionWaitsOrRemembersItsFailure) {
    auto const& c = GetParam();
    test::TrayRig rig;
    Steps steps{.refuse = c.refuse, .running = c.running, .installed = c.installed};
    steps.install();
    testing::internal::CaptureStdout();
    restart_to_update(rig.t.app);
    auto const out = testing::internal::GetCapturedStdout();
    // Has to be an ASSERT, because the next line reads the first entry.
    ASSERT_EQ(steps.relaunched.size(), c.relaunches);
    // The program stands alone here; the automatic start adds "--hidden", so a person who asks for
    // the update gets a start without that word.
    if (c.relaunches) EXPECT_EQ(steps.relaunched[0], std::vector<std::string>{"/opt/palvenor/palvenor-helper"});
    EXPECT_EQ(rig.t.shell.records("exit").size(), c.exited ? 1u : 0u);
    if (c.exited) EXPECT_EQ(rig.t.shell.records("exit")[0].detail["code"], 0);
    EXPECT_EQ(out.find("A person asked for the newer version; starting it.") != std::string::npos, c.logged) << out;
    EXPECT_EQ(out.find("Could not start"), std::string::npos) << out;   // a failure is shown, not logged
    EXPECT_EQ(state_failed(rig.t.home), c.failed);
    // A held restart shows as held while something runs.
    if (c.running) {
        // The callback says whether something runs. It is true here and false in state_failed, so
        // both look at the same remembered restart under different answers.
        auto state = helper::update_state(rig.t.home, "/opt/palvenor/palvenor-helper", [] { return true; });
        EXPECT_EQ(state["held"], true) << state.dump();
    }
}

// The four outcomes: the start works and the app exits; it waits because something runs; it fails,
// is remembered, and the app stays; or the copy is not an installed one and nothing happens, with
// no failure kept.
INSTANTIATE_TEST_SUITE_P(
    Updates, APersonsRestart,
    ::testing::Values(RestartCase{"starts", false, std::nullopt, true, 1, true, true, ""},
                      RestartCase{"held", true, std::nullopt, true, 0, false, false, ""},
                      RestartCase{"refused", false, "no such program", true, 1, false, true,
                                  "Could not start the new version: no such program"},
                      RestartCase{"not_installed", false, std::nullopt, false, 0, false, false, ""}),
    [](auto const& info) { return std::string(info.param.name); });

// The app's end of its "quit" case stops the process's jobs for good: a process of its own.
TEST(Updates, TheAutomaticStartNeedsAHiddenWindowAndAQuietPeriod) {
    // Outside a process of its own the test just hands over to run_in_own_process and returns; the
    // rest runs where in_own_process is true.
    if (!test::in_own_process()) return test::run_in_own_process();
    struct Case {
        char const* name;
        bool shown_before;
        char const* during;   // "task": an agent task starts; "show": the window is shown; "quit": the app
                              // exits; nullptr: nothing
        bool started;
    };
    // Only the first row may start the new version. The second is ruled out from the beginning by
    // the shown window, the other three by something that happens during the quiet period.
    Case const cases[] = {
        {"quiet and hidden", false, nullptr, true},
        {"shown", true, nullptr, false},
        {"a task starts", false, "task", false},
        {"shown meanwhile", false, "show", false},
        {"quit meanwhile", false, "quit", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TrayRig rig;
        // Long enough for the actor, which moves after 50 ms, to fall well inside the period even
        // on a slow machine.
        rig.t.state.options.quiet = 1500ms;
        ASSERT_TRUE(rig.t.shell.create_main(c.shown_before));
        Steps steps;
        steps.install();
        // launch_newer_version keeps this thread busy through the quiet period, so what happens
        // meanwhile has to come from another one.
        std::thread actor([&] {
            if (!c.during) return;
            std::this_thread::sleep_for(50ms);   // inside the quiet period, which lasts 1.5 s
            // steps.running stays false in this test, so the task can be noticed only through the
            // registry of running agent tasks.
            if (std::string_view(c.during) == "task") helper::set_running_agent_tasks("https://busy.example", 1);
            if (std::string_view(c.during) == "show") (void)rig.t.shell.show_main();
            if (std::string_view(c.during) == "quit") on_app_exit(rig.t.app);
        });
        testing::internal::CaptureStdout();
        launch_newer_version(rig.t.app);
        auto const out = testing::internal::GetCapturedStdout();
        // The actor uses rig by reference and may set the task count, so it must be over before
        // the count is reset on the next line and before rig goes away. The registry outlives the
        // rig; a count left at 1 would reach the rounds that follow.
        actor.join();
        helper::set_running_agent_tasks("https://busy.example", 0);
        EXPECT_EQ(steps.relaunched.size(), c.started ? 1u : 0u);
        if (c.started) {
            // The window was hidden when the update began by itself, and "--hidden" is passed on
            // to the new version.
            EXPECT_EQ(steps.relaunched[0], (std::vector<std::string>{"/opt/palvenor/palvenor-helper", "--hidden"}));
            EXPECT_NE(out.find("A newer version is in place; starting it."), std::string::npos) << out;
            EXPECT_EQ(rig.t.shell.records("exit").size(), 1u);
        } else {
            EXPECT_TRUE(rig.t.shell.records("exit").empty());
        }
    }
    // A failing automatic start is logged, each time.
    test::TrayRig rig;
    ASSERT_TRUE(rig.t.shell.create_main(false));
    // Nothing disturbs the quiet period here, so both calls get as far as the relaunch and fail
    // there.
    Steps steps{.refuse = "gone"};
    steps.install();
    testing::internal::CaptureStdout();
    launch_newer_version(rig.t.app);
    launch_newer_version(rig.t.app);
    auto const out = testing::internal::GetCapturedStdout();
    auto const first = out.find("Could not start the new version: gone");
    ASSERT_NE(first, std::string::npos) << out;
    // The second search starts one character after the first hit, so it needs a second log line. A
    // person's restart differs: its failure goes into the update state and not into the log.
    EXPECT_NE(out.find("Could not start the new version: gone", first + 1), std::string::npos) << out;
}

// The same restart is reached from the window's page, as a command through the shell. The
// arguments, the log line and the exit code must match those of restart_to_update.
TEST(Updates, ThePagesRestartIsAPersonsRestart) {
    test::TrayRig rig;
    Steps steps;
    steps.install();
    testing::internal::CaptureStdout();
    rig.t.shell.call(rig.t.app, "update_restart");
    // The command is answered later, so the test waits for the answer before it ends the capture
    // and reads the records.
    ASSERT_TRUE(rig.t.shell.wait_for([](HeadlessShell const& s) { return !s.records("answer").empty(); }));
    auto const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.t.shell.records("answer")[0].detail, (json::Value{{"command", "update_restart"}, {"ok", nullptr}}));
    EXPECT_EQ(steps.relaunched, std::vector<std::vector<std::string>>{{"/opt/palvenor/palvenor-helper"}});
    EXPECT_NE(out.find("A person asked for the newer version; starting it."), std::string::npos) << out;
    // There is no further wait, so the exit must have been asked for by the time the answer has
    // been seen.
    ASSERT_EQ(rig.t.shell.records("exit").size(), 1u);
    EXPECT_EQ(rig.t.shell.records("exit")[0].detail["code"], 0);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
