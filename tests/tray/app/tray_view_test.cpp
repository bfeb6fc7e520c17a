// ctest-label: shell
#include "tray/core/tray_view.h"

#include <gtest/gtest.h>

#include "helper/src/home/live_status.h"
#include "test_support/paired_home.h"
#include "test_support/tray_app.h"
#include "tray/core/settings.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// One paired workspace of a table row. A row can stop after the state: the defaults then mean a
// status written just now that says nothing about agents.
struct Ws {
    char const* address;
    char const* state;        // nullptr: no status file
    int age = 0;              // seconds since the status was written (negative: in the future)
    char const* agents = nullptr;
    std::uint32_t tasks = 0;
};

// Writes the files that a view reads for one workspace. The index keeps folders and helper ids
// apart within one home. It returns void because the ASSERT at its end needs that, and a failure
// there leaves this function but not the calling test.
void write_workspace(fs::path const& home, Ws const& w, int index) {
    auto const folder = home / "workspaces" / ("ws-" + std::to_string(index));
    json::Value config{{"workspace", w.address}, {"helper_id", "h" + std::to_string(index)}, {"name", "Test computer"},
                       {"mode", "personal"}, {"secret_store", "file"}};
    test::write_text(folder / "config.json", config.dump());
    // A workspace without a status file is paired but has no sign of a runner; the view shows it
    // as "Not running".
    if (!w.state) return;
    helper::Status s;
    s.state = w.state;
    // Differs on purpose from the "Test computer" in the config: the expected "Online as Desk"
    // proves that the line takes its name from the status.
    s.name = "Desk";
    // The subtraction is done in signed numbers because the age may be negative: -3600 gives a
    // time one hour ahead.
    s.updated = static_cast<std::uint64_t>(static_cast<std::int64_t>(helper::unix_now()) - w.age);
    // Without an agents state the field stays unset, and the number of tasks is not used.
    if (w.agents) s.agents = helper::AgentsStatus{.state = w.agents, .tasks = w.tasks};
    ASSERT_TRUE(helper::write_status(folder, s));
}

// An update source that knows no program. Its state function is left empty, so a view made with it
// must do without asking for the state, and its update part stays empty.
UpdateSource no_program() { return UpdateSource{.program = [] { return std::nullopt; }, .state = {}}; }

TEST(TrayView, LinesHeadlineAndAgentsFollowTheWorkspaces) {
    struct Case {
        std::vector<Ws> workspaces;
        char const* settings;   // app.json, or nullptr
        // A service takes away the effect of the paused setting: with the same app.json the view
        // shows the workspace's own line and not "Paused".
        bool service;
        std::vector<std::string> lines;
        // Equals the line when there is just one; for two workspaces it counts those that are
        // online, as in "Online in 1 of 2 workspaces".
        std::string headline;
        // Tasks are added up over the workspaces, so 1 and 2 give "3 tasks now". One task takes
        // the singular, and zero leaves the number out. An outdated status adds nothing, as the
        // last row shows with its 4 tasks.
        std::string agents;
    };
    // The age decides whether a status still counts: at 10 s it does, at 46 s "online" turns into
    // "Not running". "removed" is still shown after 100000 s, and a status from the future counts
    // as fresh, so a clock that was set back does not make a running helper look stopped.
    std::vector<Case> const cases = {
        {{}, nullptr, false, {"Not paired"}, "Not paired", ""},
        {{{"https://a.example", nullptr}}, nullptr, false, {"Not running"}, "Not running", ""},
        {{{"https://a.example", "online", 10}}, nullptr, false, {"Online as Desk"}, "Online as Desk", ""},
        {{{"https://a.example", "online", 46}}, nullptr, false, {"Not running"}, "Not running", ""},
        {{{"https://a.example", "removed", 100000}}, nullptr, false, {"Removed from the workspace"}, "Removed from the workspace", ""},
        {{{"https://a.example", "offline", 1}}, nullptr, false, {"Cannot reach the workspace"}, "Cannot reach the workspace", ""},
        {{{"https://a.example", "starting", 1}}, nullptr, false, {"Starting"}, "Starting", ""},
        {{{"https://a.example", "online", -3600}}, nullptr, false, {"Online as Desk"}, "Online as Desk", ""},
        {{{"https://a.example/", "online", 1}, {"b.example//", nullptr}},
         nullptr, false, {"a.example: Online as Desk", "b.example: Not running"}, "Online in 1 of 2 workspaces", ""},
        {{{"x://y://z", "online", 1}, {"https://b.example", "online", 1}},
         nullptr, false, {"y: Online as Desk", "b.example: Online as Desk"}, "Online in 2 of 2 workspaces", ""},
        {{{"https://a.example", "online", 1}, {"https://b.example", nullptr}},
         R"({"paused":true})", false, {"Paused"}, "Paused", ""},
        {{{"https://a.example", "online", 1}}, R"({"paused":true})", true, {"Online as Desk"}, "Online as Desk", ""},
        {{{"https://a.example", "online", 1, "running", 1}, {"https://b.example", "online", 1, "running", 2}},
         nullptr, false, {"a.example: Online as Desk", "b.example: Online as Desk"}, "Online in 2 of 2 workspaces",
         "Running your agents: 3 tasks now"},
        {{{"https://a.example", "online", 1, "running", 1}}, nullptr, false, {"Online as Desk"}, "Online as Desk",
         "Running your agents: 1 task now"},
        {{{"https://a.example", "online", 1, "running", 0}}, nullptr, false, {"Online as Desk"}, "Online as Desk",
         "Running your agents"},
        {{{"https://a.example", "online", 60, "running", 4}}, nullptr, false, {"Not running"}, "Not running", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(i);
        // Each row has an app and home of its own, so no workspace folder or app.json is carried
        // over to the next.
        test::TrayApp t;
        for (std::size_t w = 0; w < c.workspaces.size(); ++w) write_workspace(t.home, c.workspaces[w], static_cast<int>(w));
        if (c.settings) test::write_text(t.home / "app.json", c.settings);
        t.state.has_service = c.service;
        auto const view = tray_view(t.state, t.shell, no_program());
        EXPECT_EQ(view.lines, c.lines);
        EXPECT_EQ(view.headline, c.headline);
        EXPECT_EQ(view.agents, c.agents);
        EXPECT_EQ(view.paired, !c.workspaces.empty());
        EXPECT_EQ(view.has_service, c.service);
        EXPECT_FALSE(view.update_action.has_value());
        EXPECT_EQ(view.update_line, "");
    }
}

TEST(TrayView, UpdatePartFollowsTheUpdateState) {
    struct Case {
        char const* state;
        // A failure text takes the place of the waiting line, but an empty one is ignored and the
        // version line stays. With can_check false and nothing ready, even a real failure is not
        // shown.
        std::string line;
        // A "ready" that is a string gives the restart action, even when it is empty; the check
        // action needs can_check to be true and is disabled while a check runs. With neither there
        // is no action.
        std::optional<TrayAction> action;
    };
    // Several rows hold values of the wrong type, and these count as absent: "checking":"yes"
    // leaves the check enabled, "checked":null does not claim the newest version, and "ready":7
    // with "can_check":"true" gives no update part at all.
    Case const cases[] = {
        {R"({"ready":"0.2.30","held":true})", "Waiting for what is running here",
         TrayAction{"update_restart", "Restart to update to 0.2.30", true}},
        {R"({"ready":"0.2.30","held":true,"failed":"It broke"})", "It broke",
         TrayAction{"update_restart", "Restart to update to 0.2.30", true}},
        {R"({"ready":"","held":false})", "", TrayAction{"update_restart", "Restart to update to ", true}},
        {R"({"can_check":true,"checking":true})", "Version 0.2.27 (d169d76)",
         TrayAction{"update_check", "Checking for updates\u2026", false}},
        {R"({"can_check":true,"blocked":{"version":"0.2.30"}})", "Version 0.2.30 is out: an admin has to install it",
         TrayAction{"update_check", "Check for updates", true}},
        {R"({"can_check":true,"checked":17})", "Version 0.2.27 (d169d76): the newest your workspaces offer",
         TrayAction{"update_check", "Check for updates", true}},
        {R"({"can_check":true,"checked":null,"checking":"yes"})", "Version 0.2.27 (d169d76)",
         TrayAction{"update_check", "Check for updates", true}},
        {R"({"can_check":true,"failed":""})", "Version 0.2.27 (d169d76)", TrayAction{"update_check", "Check for updates", true}},
        {R"({"can_check":false,"failed":"It broke"})", "", std::nullopt},
        {R"({"ready":7,"can_check":"true"})", "", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        TrayView view;
        fill_update_part(view, json::Value::parse(c.state));
        EXPECT_EQ(view.update_line, c.line);
        EXPECT_EQ(view.update_action, c.action);
    }
    // The update part is read for the program's own file; the view of an unpaired home has it too.
    test::TrayApp t;
    // Each question is kept as home and program joined by "|". Comparing the whole list below
    // proves that one view asks once, with the app's home and the path that the source gave.
    std::vector<std::string> asked;
    UpdateSource source{.program = [] { return fs::path("/opt/palvenor/palvenor-helper"); },
                        .state = [&](fs::path const& home, fs::path const& program) {
                            asked.push_back(home.string() + "|" + program.string());
                            return json::Value::parse(R"({"can_check":true})");
                        }};
    auto const view = tray_view(t.state, t.shell, source);
    EXPECT_EQ(asked, std::vector<std::string>{t.home.string() + "|/opt/palvenor/palvenor-helper"});
    EXPECT_EQ(view.lines, std::vector<std::string>{"Not paired"});
    ASSERT_TRUE(view.update_action);
    EXPECT_EQ(view.update_action->id, "update_check");
}

TEST(TrayView, ViewsOfOneStateAreEqualAndStartAtLoginIsAsked) {
    test::TrayApp t;
    write_workspace(t.home, {"https://a.example", "online", 1}, 0);
    auto const first = tray_view(t.state, t.shell, no_program());
    // The tray thread applies a view when it differs from the last one, so two views of an
    // unchanged home must be equal; a value that moves with the clock would set the menu again and
    // again.
    EXPECT_EQ(first, tray_view(t.state, t.shell, no_program()));
    EXPECT_FALSE(first.autostart);
    ASSERT_TRUE(t.shell.set_autostart(true));
    EXPECT_TRUE(tray_view(t.state, t.shell, no_program()).autostart);
    // A shell that cannot answer gives a view with the mark off, although autostart was switched
    // on just above; the view itself is still made.
    t.shell.fail("autostart_enabled", "no answer");
    EXPECT_FALSE(tray_view(t.state, t.shell, no_program()).autostart);

    // The copies differ solely in the enabled flag inside the optional action. If comparison
    // stopped at the id or the text, the tray would not notice a check that begins or ends.
    auto a = first;
    a.update_action = TrayAction{"update_check", "Check for updates", true};
    auto b = a;
    b.update_action->enabled = false;
    EXPECT_NE(a, b);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
