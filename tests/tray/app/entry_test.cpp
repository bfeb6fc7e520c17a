// ctest-label: shell
#include "tray/app/entry.h"

#include <future>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/agents/lock.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "test_support/paired_home.h"
#include "test_support/tray_rig.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_paired(fs::path const& home, std::string const& address) {
    auto const folder = helper::workspace_dir(home, address).dir;
    json::Value config{{"workspace", address}, {"helper_id", "h1"}, {"name", "Test computer"},
                       {"mode", "personal"}, {"secret_store", "file"}};
    test::write_text(folder / "config.json", config.dump());
    test::write_text(folder / "secret", "s1");
}

TEST(AppMain, TheFirstArgumentAndThePairingsDecideWhetherTheWindowStartsHidden) {
    struct Case {
        char const* name;
        std::vector<std::string> words;
        char const* home;   // "paired", "old" (the single-workspace layout) or "empty"
        bool visible;
    };
    Case const cases[] = {
        {"no words", {"palvenor-helper"}, "paired", true},
        {"hidden, unpaired", {"palvenor-helper", "--hidden"}, "empty", true},
        {"hidden, paired", {"palvenor-helper", "--hidden"}, "paired", false},
        {"hidden, old layout", {"palvenor-helper", "--hidden"}, "old", false},
        {"hidden second", {"palvenor-helper", "x", "--hidden"}, "paired", true},
        {"hidden in capitals", {"palvenor-helper", "--Hidden"}, "paired", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TrayRig rig;   // the options and update steps of the tests
        auto const home = rig.t.tmp.path() / "app-home";
        fs::create_directories(home);
        test::write_text(home / "app.json", R"({"paused":true})");   // no runner needed here
        if (std::string_view(c.home) == "paired") write_paired(home, "https://a.example");
        if (std::string_view(c.home) == "old")
            test::write_text(home / "config.json", R"({"workspace":"https://old.example","helper_id":"h-1","secret_store":"file"})");
        ::setenv("PALVENOR_HELPER_HOME", home.c_str(), 1);
        HeadlessShell shell;
        auto ended = std::async(std::launch::async, [&] { return app_main(c.words, shell); });
        ASSERT_TRUE(shell.wait_for([](auto const& s) { return s.running(); }, 60s));
        auto const made = shell.records("create_main");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].detail["visible"], c.visible);
        // The shell's own wish to end is refused; only an exit with a code ends the app.
        EXPECT_FALSE(shell.request_exit());
        EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
        shell.click("quit");
        ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(ended.get(), 0);
        stop_tray_thread();
        ::unsetenv("PALVENOR_HELPER_HOME");
    }
}

TEST(AppMain, TheExitStopsTheRunnersMarksTheirStatusStoppedAndReleasesThisProcesssLocks) {
    test::TrayRig rig;
    auto const agent_home = rig.t.tmp.path() / "agent-host";
    fs::create_directories(agent_home);
    ::setenv("PALVENOR_AGENT_HOST_HOME", agent_home.c_str(), 1);
    ASSERT_TRUE(helper::take_agents_lock(agent_home, "https://mine.example", "tray"));
    auto const theirs = helper::agents_lock_path(agent_home, "https://theirs.example");
    test::write_text(theirs, helper::holder_text({.app = "run", .pid = 1, .at = helper::unix_now()}));
    fakes::FakeWorkspace ws;
    ws.set_poll_hold(100ms);
    auto const folder = test::write_pairing(rig.t.home, ws.address(), ws.add_helper("exit-secret"), "exit-secret");
    helper::start_runners(*rig.t.state.run);
    ASSERT_TRUE(test::eventually([&] { return test::status_state(folder) == "online"; }));
    on_app_exit(rig.t.app);
    EXPECT_EQ(test::status_state(folder), "stopped");
    EXPECT_FALSE(helper::runner_is_active(*rig.t.state.run, folder));
    EXPECT_FALSE(fs::exists(helper::agents_lock_path(agent_home, "https://mine.example")));
    EXPECT_TRUE(fs::exists(theirs));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
