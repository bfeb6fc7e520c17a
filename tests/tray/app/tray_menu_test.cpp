// ctest-label: shell
#include "tray/app/tray_menu.h"

#include <gtest/gtest.h>

#include <array>

#include "fakes/workspace.h"
#include "helper/src/link/runner_set.h"
#include "test_support/paired_home.h"
#include "test_support/tray_app.h"
#include "test_support/tray_rig.h"
#include "tray/core/settings.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Each view goes through tray_menu and test::menu_texts, which flattens the menu to one string per
// row: id, text and on or off, with a fourth part for the mark of Start at login, and "-" for a
// separator. Comparing whole lists makes a doubled separator or an item in the wrong group fail,
// not just a missing item.
TEST(TrayMenu, IsBuiltWholeFromTheView) {
    TrayView unpaired{.lines = {"Not paired"}, .headline = "Not paired"};
    TrayView paused{.paired = true, .paused = true, .lines = {"Paused"}, .headline = "Paused"};
    // A copy of paused, so has_service is the single difference between the two rows: the menu
    // loses its pause item and keeps the line "Paused".
    TrayView service = paused;
    service.has_service = true;
    TrayView busy{.paired = true, .autostart = true, .lines = {"a: Online as X", "b: Not running"},
                  .headline = "Online in 1 of 2 workspaces", .agents = "Running your agents"};
    // The update part has two halves that can come alone. line_only and action_only prove that
    // either half is enough to get a group with its own separators, and both proves that together
    // they share one group, line first.
    TrayView line_only = unpaired;
    line_only.update_line = "Version 1";
    TrayView action_only = unpaired;
    // The last value is the enabled flag: false here turns into "off" at the end of the expected
    // row, while the restart action below has true and ends in "on".
    action_only.update_action = TrayAction{"update_check", "Checking for updates\u2026", false};
    TrayView both = busy;
    both.update_line = "Waiting for what is running here";
    both.update_action = TrayAction{"update_restart", "Restart to update to 0.2.30", true};

    struct Case {
        char const* name;
        TrayView view;
        Texts menu;
    };
    // The id of an item stays the same when its text changes: pausing turns "pause|Pause|on" into
    // "pause|Resume|on", so a click arrives as "pause" in both states. An unpaired view has no
    // such row at all.
    Case const cases[] = {
        {"unpaired", unpaired,
         {"status-0|Not paired|off", "-", "open|Open Palvenor Helper|on", "-", "autostart|Start at login|on|[ ]", "-",
          "quit|Quit Palvenor Helper|on"}},
        {"paused", paused,
         {"status-0|Paused|off", "-", "open|Open Palvenor Helper|on", "pause|Resume|on", "-",
          "autostart|Start at login|on|[ ]", "-", "quit|Quit Palvenor Helper|on"}},
        {"service", service,
         {"status-0|Paused|off", "-", "open|Open Palvenor Helper|on", "-", "autostart|Start at login|on|[ ]", "-",
          "quit|Quit Palvenor Helper|on"}},
        {"busy", busy,
         {"status-0|a: Online as X|off", "status-1|b: Not running|off", "agents|Running your agents|off", "-",
          "open|Open Palvenor Helper|on", "pause|Pause|on", "-", "autostart|Start at login|on|[x]", "-",
          "quit|Quit Palvenor Helper|on"}},
        {"line only", line_only,
         {"status-0|Not paired|off", "-", "open|Open Palvenor Helper|on", "-", "update_line|Version 1|off", "-",
          "autostart|Start at login|on|[ ]", "-", "quit|Quit Palvenor Helper|on"}},
        {"action only", action_only,
         {"status-0|Not paired|off", "-", "open|Open Palvenor Helper|on", "-",
          "update_check|Checking for updates\u2026|off", "-", "autostart|Start at login|on|[ ]", "-",
          "quit|Quit Palvenor Helper|on"}},
        {"both", both,
         {"status-0|a: Online as X|off", "status-1|b: Not running|off", "agents|Running your agents|off", "-",
          "open|Open Palvenor Helper|on", "pause|Pause|on", "-", "update_line|Waiting for what is running here|off",
          "update_restart|Restart to update to 0.2.30|on", "-", "autostart|Start at login|on|[x]", "-",
          "quit|Quit Palvenor Helper|on"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::menu_texts(tray_menu(c.view)), c.menu);
    }
    EXPECT_EQ(tray_tooltip(unpaired), "Palvenor Helper: Not paired");
}

// build_tray hands the tray to the headless shell, which records the request; the test reads the
// id, tooltip and picture size from that record and the first menu from the shell's tray_menu.
TEST(TrayMenu, TheTrayIsMadeWithThePictureTooltipAndMenu) {
    test::TrayRig rig;
    ASSERT_TRUE(build_tray(rig.t.app));
    auto const made = rig.t.shell.records("create_tray");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].detail["id"], "palvenor-helper-tray");
    EXPECT_EQ(made[0].detail["tooltip"], "Palvenor Helper: Not paired");
    // The record holds the size of the picture and not its bytes, so the content is checked apart
    // from it, by decoding tray_png directly.
    EXPECT_EQ(made[0].detail["png_bytes"], tray_png().size());
    auto const picture = decode_window_icon(tray_png());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 512u);
    EXPECT_EQ(picture->height, 512u);
    // A PNG of 8 bits a channel, RGBA (colour type 6), not interlaced.
    auto const png = tray_png();
    // The header is read at fixed places. After 8 signature bytes and a 4-byte length comes the
    // name IHDR at 12; its data begins at 16 with 4 bytes each of width and height, which puts the
    // bit depth at 24, the colour type at 25 and the interlace method at 28. The size is asserted
    // first because these reads would otherwise run past the end.
    ASSERT_GT(png.size(), 29u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    EXPECT_EQ(png[28], 0);
    EXPECT_EQ(test::menu_texts(rig.t.shell.tray_menu()).front(), "status-0|Not paired|off");

    // The shell's failure to make the tray is the set-up's failure.
    test::TrayRig failing;
    // The failure has to be set before build_tray runs. A second rig is used, so that the tray
    // already made by the first has no part in the result.
    failing.t.shell.fail("create_tray", "no tray here");
    auto const refused = build_tray(failing.t.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "no tray here");
}

// The fixture joins a fake workspace, a home paired with it and a tray built on that home. Tests
// click by passing an item's id to on_tray_menu, then look at three places: app.json, the runners
// in the run context, and what the shell recorded.
class TrayClicks : public ::testing::Test {
protected:
    // The last argument of setenv overwrites a value left by an earlier test, whose temporary
    // folder was a different one. The pairing is written before build_tray, so the first view is
    // already that of a paired home.
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (rig.t.tmp.path() / "agent-host").c_str(), 1);
        // Job polls are held for just 100 ms, which keeps an idle runner's requests short in the
        // tests that do not set a longer hold.
        ws.set_poll_hold(100ms);
        folder = test::write_pairing(rig.t.home, ws.address(), ws.add_helper("click-secret"), "click-secret");
        ASSERT_TRUE(build_tray(rig.t.app));
    }
    bool all_ended_within(std::chrono::milliseconds limit) {
        // One deadline is shared by all runners, so the whole wait stays within the limit however
        // many there are: once it has passed, the remaining futures are merely looked at. With no
        // runners the answer is true at once.
        auto const until = std::chrono::steady_clock::now() + limit;
        {
            {
                // The lock is held for the whole wait, since the loop walks the map itself; code
                // that needs runners_lock has to wait as long.
                std::lock_guard lock(rig.t.state.run->runners_lock);
                bool ended = true;
                for (auto& [f, handle] : rig.t.state.run->runners)
                    if (handle.thread.wait_until(until) != std::future_status::ready) ended = false;
                if (ended) return true;
            }
            return false;
        }
    }
    bool runner_active() { return helper::runner_is_active(*rig.t.state.run, folder); }
    // Counts from the making of the rig on, so callers take a number before the click and compare
    // with that.
    std::size_t refreshes() { return rig.t.shell.records("set_tray_menu").size(); }
    // A click on Pause or Resume, done once the tray it refreshes has its new menu (and the tooltip,
    // which comes after it).
    bool click_pause() {
        // The count is taken before the click, because the refresh may be over by the time
        // on_tray_menu returns; taken afterwards, the wait could look for a second refresh that
        // does not come.
        auto const before = rig.t.shell.records("set_tray_tooltip").size();
        on_tray_menu(rig.t.app, "pause");
        return rig.t.shell.wait_for([&](auto const& s) { return s.records("set_tray_tooltip").size() > before; }, 60s);
    }
    // An empty string means that the menu has no pause item, which no expected text in these tests
    // equals.
    std::string pause_item() {
        for (auto const& e : rig.t.shell.tray_menu())
            if (e.id == "pause") return e.text;
        return "";
    }

    // Members are destroyed in reverse order, so the rig, whose runners talk to the workspace,
    // goes before the workspace does. Keep ws declared first.
    fakes::FakeWorkspace ws;
    test::TrayRig rig;
    fs::path folder;
};

// Each row puts app.json and the runners into a matching state, clicks once, and checks four
// results: the file's exact text, whether the runner is active, one refresh, and the item's new
// text.
TEST_F(TrayClicks, PauseAndResumeWriteTheFileThenStopOrStartTheRunners) {
    struct Case {
        char const* before;   // app.json, or nullptr
        char const* after;
        bool running;
        char const* item;
    };
    // With no file the helper counts as not paused, so the click pauses. The second row shows that
    // other keys, here theme, survive the rewrite. In the third the value is the string "true" and
    // not the boolean, which also counts as not paused: the click writes a real true instead of
    // turning it to false.
    Case const cases[] = {
        {nullptr, R"({"paused":true})", false, "Resume"},
        {R"({"paused":true,"theme":"dark"})", R"({"paused":false,"theme":"dark"})", true, "Pause"},
        {R"({"paused":"true"})", R"({"paused":true})", false, "Resume"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(none)");
        // The file written by the click of the row before would otherwise decide this row, most
        // visibly one that wants no file.
        fs::remove(rig.t.home / "app.json");
        if (c.before) test::write_text(rig.t.home / "app.json", c.before);
        // A stopped runner is started again only once it has ended.
        helper::stop_all_runners(*rig.t.state.run);
        ASSERT_TRUE(all_ended_within(60s));
        helper::start_runners(*rig.t.state.run);
        // The runners were started above whatever app.json says, so a file that says paused needs
        // them stopped again. The program's own reader decides, which leaves the runner going for
        // the string "true".
        if (c.before && settings_paused(load_app_settings(rig.t.home))) {
            helper::stop_all_runners(*rig.t.state.run);
            ASSERT_TRUE(all_ended_within(60s));
        }
        auto const before = refreshes();
        ASSERT_TRUE(click_pause());
        EXPECT_EQ(test::read_text(rig.t.home / "app.json"), c.after);
        EXPECT_EQ(runner_active(), c.running);
        // One click must bring exactly one new menu; a second refresh would mean that the click is
        // handled twice or that two parts of the program refresh for it.
        EXPECT_EQ(refreshes(), before + 1);
        EXPECT_EQ(pause_item(), c.item);
    }
}

// Resume at once after Pause, with the runner in a long poll that the workspace holds 25 s: the
// pause cuts the poll short and the resume serves again as soon as the stopped runner has ended; the
// tray's line never says the helper is not running.
TEST_F(TrayClicks, AResumeRightAfterAPauseServesAgainAtOnce) {
    auto options = test::tray_runner_options();
    // Both sides get 25 s: the wait in the runner's timings here, and the hold of the fake
    // workspace on the next line.
    options.runner.timings.poll_wait_seconds = 25;
    ws.set_poll_hold(25s);
    // The rig's run context is replaced to bring in the changed timings, and this has to come
    // before start_runners.
    rig.t.state.run = helper::new_run_context(rig.t.home, helper::ServeMode::all, std::nullopt, options);
    helper::start_runners(*rig.t.state.run);
    ASSERT_TRUE(test::eventually([&] { return test::status_state(folder) == "online"; }));
    // Being online is not enough: the pause must meet an open poll, so the test waits until the
    // request for the next job has reached the workspace.
    ASSERT_TRUE(ws.wait_for_requests("GET", "/v1/helpers/self/jobs/next", 1, 60s));

    // Both clicks must be over in 10 s. That is well below the 25 s hold, so a pause or resume
    // that waited for the poll to end by itself would fail.
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(click_pause());
    EXPECT_EQ(pause_item(), "Resume");
    ASSERT_TRUE(click_pause());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(runner_active());
    EXPECT_EQ(pause_item(), "Pause");
    auto const line = test::menu_texts(rig.t.shell.tray_menu()).front();
    // Two lines are right, as the new runner may or may not have reached the workspace when the
    // menu was made. "Not running" or "Paused" would fail.
    EXPECT_TRUE(line == "status-0|Starting|off" || line == "status-0|Online as Test computer|off") << line;
    EXPECT_EQ(test::read_text(rig.t.home / "app.json"), R"({"paused":false})");
}

TEST_F(TrayClicks, APauseThatCannotBeSavedTouchesNoRunner) {
    helper::start_runners(*rig.t.state.run);
    ASSERT_TRUE(runner_active());
    fs::create_directories(rig.t.home / "app.json" / "in-the-way");   // a folder: no file can replace it
    testing::internal::CaptureStdout();
    // click_pause waits for a new tooltip, so this also proves that the tray is refreshed when
    // saving fails.
    ASSERT_TRUE(click_pause());
    auto const out = testing::internal::GetCapturedStdout();
    // The system's own reason follows the colon; its words differ between systems, so the search
    // stops there.
    EXPECT_NE(out.find("Could not save " + (rig.t.home / "app.json").string() + ": "), std::string::npos) << out;
    EXPECT_TRUE(runner_active());
    EXPECT_EQ(pause_item(), "Pause");
}

TEST_F(TrayClicks, EachIdDoesItsOwnThing) {
    struct Case {
        char const* id;
        char const* record;    // what the shell was asked, or nullptr
        bool refresh;
    };
    // The two update ids ask the shell for nothing of their own but still refresh the tray. Rows
    // that merely inform, such as status-0 and agents, do nothing, and "Quit" with a capital shows
    // that ids are compared with case.
    Case const cases[] = {
        {"open", "show_main", false},      {"quit", "exit", false},           {"autostart", "set_autostart", true},
        {"update_check", nullptr, true},   {"update_restart", nullptr, true}, {"status-0", nullptr, false},
        {"agents", nullptr, false},        {"update_line", nullptr, false},   {"Quit", nullptr, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const before = rig.t.shell.records();
        on_tray_menu(rig.t.app, c.id);
        auto after = rig.t.shell.records();
        std::vector<std::string> asked;
        // Entries from the old size on were added by this click. The question autostart_enabled is
        // left out, since making a view asks it too; what remains is compared in order: the
        // action, then the menu, then the tooltip. There is no wait, so all of it must be recorded
        // when on_tray_menu returns.
        for (auto i = before.size(); i < after.size(); ++i)
            if (after[i].what != "autostart_enabled") asked.push_back(after[i].what);
        std::vector<std::string> expected;
        if (c.record) expected.emplace_back(c.record);
        if (c.refresh) expected.insert(expected.end(), {"set_tray_menu", "set_tray_tooltip"});
        EXPECT_EQ(asked, expected);
    }
    // Start at login switches and the menu's mark follows; a question that fails switches it on.
    auto checked = [&] {
        for (auto const& text : test::menu_texts(rig.t.shell.tray_menu()))
            if (text.starts_with("autostart|")) return text;
        return std::string();
    };
    on_tray_menu(rig.t.app, "autostart");   // on (after the table's one) -> off
    EXPECT_EQ(checked(), "autostart|Start at login|on|[ ]");
    // The failure lasts for more than one question. The click's own question fails and counts as
    // off, so it sets autostart to true; then the view's question fails as well and the mark stays
    // empty.
    rig.t.shell.fail("autostart_enabled", "cannot tell");
    on_tray_menu(rig.t.app, "autostart");
    EXPECT_EQ(rig.t.shell.records("set_autostart").back().detail["on"], true);
    EXPECT_EQ(checked(), "autostart|Start at login|on|[ ]");   // the view cannot tell either
}

TEST(TrayThread, AppliesOnlyAViewThatChanged) {
    test::TrayRig rig(5ms);
    ASSERT_TRUE(build_tray(rig.t.app));
    auto const start = rig.passes->load();
    // Waiting for 21 more counts leaves at least 20 full passes after start was read, whatever the
    // thread was doing at that moment.
    ASSERT_TRUE(rig.t.shell.wait_for([&](auto const&) { return rig.passes->load() >= start + 21; }, 60s));
    // The first menu went in with create_tray, so with nothing changed there must be no
    // set_tray_menu at all.
    EXPECT_EQ(rig.t.shell.records("set_tray_menu").size(), 0u);
    // The service comes: the tray thread asks every pass and the next view drops nothing but Pause.
    rig.service->store(true);
    // The service, the setting and the pairing change one after another while the thread runs, so
    // menus for half the changes may be applied in between. The test therefore waits for the final
    // menu and does not count refreshes.
    ASSERT_TRUE(save_paused(rig.t.state, true));
    test::write_pairing(rig.t.home, "http://127.0.0.1:9", "h1", "s1");
    // Paused with the service: the workspace's own line, and no Pause item.
    Texts const expected{"status-0|Not running|off", "-", "open|Open Palvenor Helper|on", "-",
                         "autostart|Start at login|on|[ ]", "-", "quit|Quit Palvenor Helper|on"};
    EXPECT_TRUE(rig.t.shell.wait_for([&](auto const& s) { return test::menu_texts(s.tray_menu()) == expected; }, 60s))
        << testing::PrintToString(test::menu_texts(rig.t.shell.tray_menu()));
    EXPECT_TRUE(rig.t.state.has_service.load());
}

// One mark across the product: the tray picture and the window's icon are the same picture at two
// sizes (alike in opacity and colour at the same places of the square).
TEST(TrayMenu, TheTrayPictureAndTheWindowIconAreOneMark) {
    auto const tray = decode_window_icon(tray_png()).value();
    auto const window = app_context(program_page_table()).window_icon.value();
    // Turns a place given as fractions of the square into an index of four bytes per pixel. In a
    // 512 by 512 picture, 0.5 and 0.12 give column 256 and row 61, so (61 * 512 + 256) * 4 =
    // 125952. Both fractions must stay below 1, or the index leaves the row or the picture.
    auto pixel = [](Picture const& p, double x, double y) {
        auto const at = (static_cast<std::size_t>(y * p.height) * p.width + static_cast<std::size_t>(x * p.width)) * 4;
        return std::array<int, 4>{p.rgba[at], p.rgba[at + 1], p.rgba[at + 2], p.rgba[at + 3]};
    };
    for (auto const& [x, y] : {std::pair{0.01, 0.01}, {0.5, 0.12}, {0.34, 0.5}, {0.8, 0.3}, {0.66, 0.69}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        auto const a = pixel(tray, x, y);
        auto const b = pixel(window, x, y);
        // The pictures have different sizes, so scaling may shift a value a little; a difference
        // of up to 24 is accepted in each channel, opacity included.
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a[c], b[c], 24) << "channel " << c;
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
