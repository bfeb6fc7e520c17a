// ctest-label: tray
// Service set-up from the window with a recording pkexec first on PATH: the argument list, how each
// end of the elevated run is judged, and the app's runners around it.
#include "tray/commands/service.h"

#include <future>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/link/runner_set.h"
#include "platform/program.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// The window's two service commands are called through `app`, while `pkexec` answers each elevated
// run as planned and records its arguments. The runners that the commands stop and start live in
// `app.state.run`, and `ws` is the workspace they talk to, so a test can look at all three sides
// of one call.
class ServiceSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (app.tmp.path() / "agent-host").c_str(), 1);
        ws.set_poll_hold(100ms);
    }
    // The runners' threads share `paused_folders`, so it is read under its lock, and only a bool
    // leaves the scope.
    bool paused(fs::path const& folder) {
        std::lock_guard lock(app.state.run->paused_lock);
        return app.state.run->paused_folders.contains(folder);
    }
    // The same secret goes to the workspace and into the pairing on disk, so that a runner started
    // on the returned folder is known to `ws`. Each call adds another helper, so a test calls it
    // once.
    fs::path shared_pairing() {
        auto const secret = std::string("service-secret");
        return test::write_pairing(app.home, ws.address(), ws.add_helper(secret), secret, "shared");
    }

    test::CommandApp app;
    fakes::FakeWorkspace ws;
    // Declared after `app`, because its folder lies inside `app.tmp`.
    test::RecordingPkexec pkexec{app.tmp.path() / "bin"};
};

TEST_F(ServiceSetUp, RunsThisProgramWithTheFiveArguments) {
    // A space, both kinds of quote and a backslash in one path: it has to arrive as a single
    // argument, which it would not do if the command were joined into a line for a shell to split.
    app.state.home = app.tmp.path() / "it's \"my\" home\\ here";
    fs::create_directories(app.state.home);
    // One plan answers both calls below.
    pkexec.plan({{"code", 0}});
    EXPECT_EQ(app.call("install_service"), Value(nullptr));
    EXPECT_EQ(app.call("remove_service"), Value(nullptr));
    auto const program = platform::find_program_path()->string();
    auto const calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 2u);
    auto const home = app.state.home.string();
    EXPECT_EQ(calls[0]["argv"], (Value{program, "--managed", "--home", home, "service", "install"}));
    EXPECT_EQ(calls[1]["argv"], (Value{program, "--managed", "--home", home, "service", "uninstall"}));
}

TEST_F(ServiceSetUp, JudgesTheEndOfTheElevatedRun) {
    struct Case { Value plan; char const* failure; };
    // Code 126 gives the fixed word whatever stderr holds. Any other failure gives trimmed stderr,
    // or trimmed stdout when stderr is blank: " \n\t" trims to nothing, so "  what it said \n"
    // becomes "what it said". With neither, the failure text is empty but the call still fails. A
    // byte that is not UTF-8 becomes U+FFFD, since the text goes to the page as JSON.
    Case const cases[] = {
        {{{"code", 126}, {"stderr", "Error executing command as another user: Not authorized"}}, "Cancelled."},
        {{{"code", 127}, {"stderr", "  Error executing command as another user: no agent\n"}},
         "Error executing command as another user: no agent"},
        {{{"code", 1}, {"stderr", " \n\t"}, {"stdout", "  what it said \n"}}, "what it said"},
        {{{"code", 1}}, ""},
        {{{"code", 2}, {"stderr", "bad \u00ff byte"}}, "bad \xEF\xBF\xBD byte"},   // the byte 0xFF alone
    };
    for (auto const& c : cases) {
        pkexec.plan(c.plan);
        EXPECT_EQ(test::failure_text(app.call("remove_service")), c.failure) << c.plan.dump();
    }

    // The planned run waits for a file that nobody creates, so the shortened limit ends it after
    // 300 ms. The message keeps its fixed wording and does not follow the period.
    app.state.periods.elevation.answer = 300ms;
    pkexec.plan({{"wait_for", (app.tmp.path() / "never").string()}});
    EXPECT_EQ(test::failure_text(app.call("install_service")),
              "could not ask for administrator rights: no answer within 10 minutes");

    // The changed PATH stays in force to the end of the test, so this case comes last. Only the
    // start of the text is compared, as what follows it is left open.
    test::ScopedEnv const path("PATH", (app.tmp.path() / "empty").c_str());   // no pkexec at all
    auto const missing = test::failure_text(app.call("install_service"));
    EXPECT_TRUE(missing.starts_with("could not ask for administrator rights: could not start pkexec")) << missing;
}

TEST_F(ServiceSetUp, InstallPausesTheSharedRunnersMeanwhile) {
    auto const shared = shared_pairing();
    helper::start_runners(*app.state.run);
    ASSERT_TRUE(helper::runner_is_active(*app.state.run, shared));
    auto const started = app.tmp.path() / "started";
    auto const go = app.tmp.path() / "go";
    // Two files make the handshake: the planned run creates `started` and then waits for `go`,
    // which leaves a stretch in which the runners can be looked at while the command is still
    // busy.
    pkexec.plan({{"code", 126}, {"started", started.string()}, {"wait_for", go.string()}});
    // The command blocks until the elevated run ends, so it needs a thread of its own. `go` must
    // be written before `get()`, or the wait would last until the answer limit.
    auto answer = std::async(std::launch::async, [&] { return app.call("install_service"); });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }));
    EXPECT_FALSE(helper::runner_is_active(*app.state.run, shared));
    EXPECT_TRUE(paused(shared));
    test::write_file(go, "");
    EXPECT_EQ(test::failure_text(answer.get()), "Cancelled.");
    EXPECT_FALSE(paused(shared));   // resumed and started again whatever the end
    EXPECT_TRUE(helper::runner_is_active(*app.state.run, shared));
}

TEST_F(ServiceSetUp, RunnersStartOnlyWhenTheyShould) {
    auto const shared = shared_pairing();
    struct Case { char const* command; int code; char const* settings; bool started; };
    // A start needs both a successful run and an app that is not paused: the first case fails on
    // the setting, the second on the code, and the third meets both.
    Case const cases[] = {
        {"install_service", 0, R"({"paused":true})", false},
        {"remove_service", 1, "{}", false},
        {"remove_service", 0, "{}", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        // Every case begins with no runner alive, and waits for that, so an active runner
        // afterwards can only come from the command itself.
        helper::stop_all_runners(*app.state.run);
        ASSERT_TRUE(test::eventually([&] { return app.runners_ended(); }));
        // Written anew for each case, or the first case's pause would carry over into the others.
        test::write_text(app.home / "app.json", c.settings);
        pkexec.plan({{"code", c.code}});
        (void)app.call(c.command);
        EXPECT_EQ(helper::runner_is_active(*app.state.run, shared), c.started);
    }
}

TEST_F(ServiceSetUp, ThePrivilegedRunsOwnRefusalReachesThePage) {
    // A personal pairing only: the program's own `service install` refuses, and says why.
    test::write_pairing(app.home, "http://127.0.0.1:9", "helper-9", "s");
    // The elevated program inherits this, so it looks for units in a folder of the test's own.
    test::ScopedEnv const units("PALVENOR_HELPER_UNIT_DIR", (app.tmp.path() / "units").c_str());
    fs::create_directories(app.tmp.path() / "units");
    // Here the recording pkexec runs the real helper program, so the refusal is the program's own
    // text, passed through the command.
    pkexec.plan({{"exec", test::helper_program().string()}});
    auto const refusal = test::failure_text(app.call("install_service"));
    EXPECT_TRUE(refusal.starts_with("A service for the whole computer takes jobs from the workspaces that paired "
                                    "this computer for the team, and none did."))
        << refusal;
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
