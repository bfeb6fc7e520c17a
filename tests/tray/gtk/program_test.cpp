// ctest-label: shell
// The built program as a tray app on a desktop of its own: its start without a display, its tray as a
// StatusNotifier host sees it, its menu's clicks, later starts and links, and its ends (also by an
// interrupt at any moment of its start); on a desktop without a StatusNotifier host, its icon in the
// older kind of tray.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/desktop_bus.h"
#include "fakes/workspace.h"
#include "fakes/xembed_tray.h"
#include "helper/src/home/home.h"
#include "helper/src/home/status.h"
#include "platform/files.h"
#include "test_support/desktop_session.h"
#include "test_support/helper_process.h"
#include "test_support/interrupts.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/running_program.h"
#include "tray/core/context.h"
#include "tray/gtk/desktop_files.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session's environment for the program: short periods, the recording systemctl first on PATH.
std::vector<std::string> program_env(test::DesktopSession const& session, test::RecordingSystemctl const& systemctl) {
    auto env = session.env();
    platform::env_set(env, "PALVENOR_HELPER_TEST_PERIODS", "short");
    auto const path = platform::env_lookup(env, "PATH").value_or("/usr/bin:/bin");
    platform::env_set(env, "PATH", systemctl.dir().string() + ":" + path);
    return env;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);   // polls another process's files and bus answers
    }
    return true;
}

// A tray start without a display says which variables it looked at and what works without one.
TEST(TrayProgram, TheFirstWordDecidesAndATrayStartNeedsADisplay) {
    test::DesktopSession session;   // not started: no display, no bus
    std::string const without =
        "Without one, the command line works: palvenor-helper pair ADDRESS, palvenor-helper run, sudo palvenor-helper "
        "service install.\n";
    struct Case {
        std::vector<std::string> words;
        bool tray;
        char const* display = nullptr;   // DISPLAY for the start, none when unset
    };
    Case const cases[] = {
        {{}, true},          {{"--hidden"}, true}, {{"--home=x"}, true}, {{"--workspace", "x"}, true},
        {{}, true, ":9999"}, {{"status"}, false},  {{"Status"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words) + (c.display ? c.display : ""));
        platform::ProcessOptions options{.argv = {test::helper_program().string()}, .env = session.env()};
        if (c.display != nullptr) platform::env_set(*options.env, "DISPLAY", c.display);
        options.argv.insert(options.argv.end(), c.words.begin(), c.words.end());
        auto ran = platform::run(options, "", 90s);
        ASSERT_TRUE(ran);
        if (c.tray) {
            EXPECT_EQ(ran->status.code, 101);
            std::string const why = c.display != nullptr ? fmt::format("DISPLAY={} did not open", c.display)
                                                         : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
            EXPECT_NE(ran->err.find(fmt::format("could not start Palvenor Helper: no display was found ({}).\n{}", why, without)),
                      std::string::npos)
                << ran->err;
        } else {
            EXPECT_NE(ran->status.code, 101);
            EXPECT_EQ(ran->err.find("could not start"), std::string::npos) << ran->err;
        }
    }
}

class TrayOnADesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.start()) << session.failure();
        watcher = std::make_unique<fakes::StatusWatcher>(session.bus_address());
        ASSERT_TRUE(watcher->ready());
    }
    std::unique_ptr<test::RunningProgram> start(std::vector<std::string> words = {}) {
        platform::ProcessOptions options{.argv = {test::helper_program().string()}, .env = program_env(session, systemctl)};
        options.argv.insert(options.argv.end(), words.begin(), words.end());
        return std::make_unique<test::RunningProgram>(options);
    }

    test::DesktopSession session;
    test::RecordingSystemctl systemctl;
    std::unique_ptr<fakes::StatusWatcher> watcher;
};

TEST_F(TrayOnADesktop, TheTrayShowsItsMenuTakesClicksAndLaterStartsAndQuits) {
    auto app = start();
    ASSERT_TRUE(watcher->wait_for_item(60s)) << app->output();
    EXPECT_EQ(watcher->item_property("Id"), "palvenor-helper-tray");
    EXPECT_EQ(watcher->item_property("Title"), "Palvenor Helper: Not paired");
    auto const folder = watcher->item_property("IconThemePath");
    auto const name = watcher->item_property("IconName");
    ASSERT_TRUE(folder.is_string() && name.is_string());
    auto const png = platform::read_file(fs::path(folder.get<std::string>()) / (name.get<std::string>() + ".png"));
    ASSERT_TRUE(png);
    auto const picture = decode_window_icon(*png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 512u);
    EXPECT_EQ(picture->height, 512u);

    // A copy that is not installed checks for no updates: no update items.
    std::vector<std::string> const first{"Not paired (off)", "-", "Open Palvenor Helper", "-", "Start at login [ ]", "-",
                                         "Quit Palvenor Helper"};
    ASSERT_TRUE(eventually([&] { return fakes::exported_texts(watcher->menu()) == first; }))
        << testing::PrintToString(fakes::exported_texts(watcher->menu()));

    // The link handler is claimed with the real xdg-mime.
    auto query = platform::run({.argv = {"xdg-mime", "query", "default", kLinkMimeType}, .env = session.env()}, "", 60s);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->out, std::string(kDesktopFileName) + "\n");

    // Start at login: the click writes the entry, and the menu's mark follows.
    ASSERT_TRUE(watcher->click("Start at login"));
    auto const entry = session.home() / ".config/autostart" / kDesktopFileName;
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
    EXPECT_NE(test::read_text(entry).find("\nExec=" + test::helper_program().string() + " --hidden\n"), std::string::npos)
        << test::read_text(entry);
    EXPECT_TRUE(eventually([&] {
        auto const now = fakes::exported_texts(watcher->menu());
        return now.size() == first.size() && now[4] == "Start at login [x]";
    })) << testing::PrintToString(fakes::exported_texts(watcher->menu()));

    // A later start hands its link over and ends 0; the first one reads the link.
    auto const began = std::chrono::steady_clock::now();
    auto second = start({"palvenor-helper://open?workspace=x"});
    auto const ended = second->wait(90s);
    ASSERT_TRUE(ended) << second->output();
    EXPECT_EQ(ended->code, 0) << second->output();
    std::cout << "The later start ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
    EXPECT_TRUE(app->wait_for_output("Palvenor Helper does not know what palvenor-helper://open?workspace=x asks for", 60s))
        << app->output();

    ASSERT_TRUE(watcher->click("Quit Palvenor Helper"));
    auto const quit = app->wait(60s);
    ASSERT_TRUE(quit) << app->output();
    EXPECT_EQ(quit->code, 0) << app->output();
}

TEST_F(TrayOnADesktop, APairedTrayWithTheServiceExportsItsLinesAndEndsOnSigterm) {
    // Paused with the service installed: the lines of both workspaces, no Pause item, no runner.
    systemctl.set_state("loaded", "active");
    auto const home = session.helper_home();
    for (auto const* address : {"https://my_ws.example", "https://other.example"}) {
        auto const folder = helper::workspace_dir(home, address).dir;
        json::Value config{{"workspace", address}, {"helper_id", "h"}, {"name", "Test computer"},
                           {"mode", "personal"}, {"secret_store", "file"}};
        test::write_text(folder / "config.json", config.dump());
        test::write_text(folder / "secret", "s");
    }
    test::write_text(home / "app.json", R"({"paused":true})");
    auto app = start({"--hidden"});
    ASSERT_TRUE(watcher->wait_for_item(60s)) << app->output();
    // "_" goes out as "__", since the menu's labels carry no mnemonics.
    std::vector<std::string> const expected{"my__ws.example: Not running (off)", "other.example: Not running (off)", "-",
                                            "Open Palvenor Helper", "-", "Start at login [ ]", "-", "Quit Palvenor Helper"};
    EXPECT_TRUE(eventually([&] { return fakes::exported_texts(watcher->menu()) == expected; }))
        << testing::PrintToString(fakes::exported_texts(watcher->menu()));
    EXPECT_EQ(watcher->item_property("Title"), "Palvenor Helper: Online in 0 of 2 workspaces");

    app->signal(SIGTERM);
    auto const ended = app->wait(60s);
    ASSERT_TRUE(ended) << app->output();
    EXPECT_EQ(ended->code, 130) << app->output();
}

TEST_F(TrayOnADesktop, AnInterruptAtAnyMomentOfItsStartEndsItWith130AndItsStatusStopped) {
    // Paired with a workspace that answers; the desktop libraries' own threads stand beside the early
    // thread of tests/preload/, which takes interrupts too.
    enum class Moment { Taken, Starting, Online };
    struct Case {
        Moment moment;
        int sig;
        test::SignalTo to;
    };
    using enum Moment;
    using To = test::SignalTo;
    Case const cases[] = {
        {Taken, SIGTERM, To::Process}, {Taken, SIGHUP, To::EarlyThread}, {Starting, SIGINT, To::EarlyThread},
        {Online, SIGTERM, To::EarlyThread}, {Online, SIGINT, To::Process},
    };
    auto const home = session.helper_home();
    auto env = program_env(session, systemctl);
    for (auto const& [name, value] : test::early_thread_env()) platform::env_set(env, name, value);
    for (auto const& c : cases) {
        char const* const moments[] = {"as soon as it is taken", "while starting", "once online"};
        SCOPED_TRACE(fmt::format("{} to {} {}", sigabbrev_np(c.sig), test::to_text(c.to), moments[static_cast<int>(c.moment)]));
        fakes::FakeWorkspace ws;
        ws.set_poll_hold(500ms);
        auto const self = std::string(fakes::FakeWorkspace::kBase) + "/self";
        if (c.moment == Starting) ws.script("GET", self, fakes::Scripted{.delay = std::chrono::minutes(10)}, -1);
        auto const folder = helper::workspace_dir(home, ws.address()).dir;
        json::Value config{{"workspace", ws.address()}, {"helper_id", ws.add_helper("pvh_tray")}, {"name", "Test computer"},
                           {"mode", "personal"}, {"secret_store", "file"}};
        test::write_text(folder / "config.json", config.dump());
        test::write_text(folder / "secret", "pvh_tray");
        auto const state = [&] {
            auto const status = helper::read_status(folder);
            return status ? status->state : std::string();
        };

        test::RunningProgram app({.argv = {test::helper_program().string(), "--hidden"}, .env = env});
        switch (c.moment) {
        case Taken: ASSERT_TRUE(test::wait_until_caught(app.pid(), c.sig, 60s)) << app.output(); break;
        case Starting:
            ASSERT_TRUE(ws.wait_for_requests("GET", self, 1, 60s)) << app.output();
            ASSERT_TRUE(eventually([&] { return state() == "starting"; })) << app.output();
            break;
        case Online: ASSERT_TRUE(eventually([&] { return state() == "online"; })) << app.output(); break;
        }
        auto const processes = test::descendants(app.pid());
        ASSERT_TRUE(test::send_signal(app.pid(), c.sig, c.to));
        auto const ended = app.wait(60s);
        ASSERT_TRUE(ended) << app.output();
        EXPECT_EQ(ended->code, 130) << app.output();
        // Taken before the runner wrote anything, the status may not be there yet; it is never live.
        if (c.moment != Taken || !state().empty()) EXPECT_EQ(state(), "stopped") << app.output();
        for (auto const pid : processes) EXPECT_TRUE(test::process_ended(pid)) << "process " << pid << " is left";
        fs::remove_all(folder);
    }
}

TEST(TrayWithoutAHost, TheIconFallsBackToTheOlderTrayAndTheAppKeepsServing) {
    // No StatusNotifierWatcher on the bus: the indicator puts up a GtkStatusIcon instead, which asks
    // the display's XEmbed tray to dock it. GTK's icon-theme search path is handed out at the edge of
    // an unreadable page (tests/preload/), so that reading past its end faults at once.
    test::DesktopSession session;
    ASSERT_TRUE(session.start()) << session.failure();
    fakes::XembedTray tray(session.display());
    ASSERT_TRUE(tray.ready());
    test::RecordingSystemctl systemctl;
    auto env = program_env(session, systemctl);
    platform::env_set(env, "LD_PRELOAD", (fs::path(PALVENOR_BINARY_DIR) / "tests/preload/guarded-search-path.so").string());
    test::RunningProgram app({.argv = {test::helper_program().string()}, .env = env});
    ASSERT_TRUE(tray.wait_for_dock(60s)) << app.output();

    // Still serving after the icon came up: a later start hands its link over and ends 0.
    test::RunningProgram second({.argv = {test::helper_program().string(), "palvenor-helper://open?workspace=x"}, .env = env});
    auto const handed = second.wait(90s);
    ASSERT_TRUE(handed) << second.output();
    EXPECT_EQ(handed->code, 0) << second.output();
    EXPECT_TRUE(app.wait_for_output("Palvenor Helper does not know what palvenor-helper://open?workspace=x asks for", 60s))
        << app.output();

    app.signal(SIGTERM);
    auto const ended = app.wait(60s);
    ASSERT_TRUE(ended) << app.output();
    EXPECT_EQ(ended->code, 130) << app.output();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
