// ctest-label: shell
#include "tray/gtk/application.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/desktop_bus.h"
#include "fakes/window_manager.h"
#include "test_support/desktop_session.h"
#include "test_support/own_process.h"
#include "test_support/paired_home.h"
#include "test_support/tray_app.h"
#include "tray/app/tray_menu.h"
#include "tray/core/context.h"
#include "tray/gtk/indicator.h"
#include "tray/gtk/webview.h"

// The toolkit's id of a window on an X display, declared here rather than through its X11 header,
// whose macros would reach the test code.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

// The shell's event loop on a thread of its own, with the window made by the set-up: shown, or hidden
// with the fixture page in it (as a start at login makes it). As a program's main thread, the loop's
// thread takes the shell down and never ends: WebKit's clean-up at the end of the thread it runs on
// waits for work that no thread is left to do. The shell runs once per process: each test runs in a
// process of its own, and the set-up and tear-down only there.
class ShellOnADesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_own_process()) return;
        ASSERT_TRUE(session.start()) << session.failure();
        session.enter();
        shell = std::make_unique<GtkShell>(std::vector<std::string>{"palvenor-helper"},
                                           session.dir() / "palvenor-helper", session.helper_home(),
                                           answer_limit);
        loop = std::thread([this] {
            ShellHooks hooks{
                .setup = [this]() -> std::expected<void, Error> {
                    TRY_VOID(shell->create_main(!hidden_with_page));
                    set_up = true;
                    return {};
                },
                .exit_requested = [](std::optional<int> code) { return code.has_value(); },
                .window_close = [this](std::string_view) { (void)shell->hide_main(); },
                .window_icon = &*context.window_icon,
            };
            if (hidden_with_page) {
                hooks.page_call = [](PageCall call) { call.respond(std::unexpected(json::Value("not served here"))); };
                hooks.page_files = &page_files;
            }
            ran.set_value(shell->run(std::move(hooks)));
            released.get_future().wait();
            shell.reset();
            gone.set_value();
            std::promise<void>().get_future().wait();
        });
        ASSERT_TRUE(until([&] { return set_up.load(); }));
    }
    void TearDown() override {
        if (!loop.joinable()) return;
        if (result.wait_for(0s) != std::future_status::ready) shell->exit(0);
        EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
        released.set_value();
        EXPECT_EQ(gone.get_future().wait_for(60s), std::future_status::ready);
        loop.detach();
    }
    // Polls the window on the event loop until `done` holds there.
    bool until(std::function<bool()> done, std::chrono::milliseconds limit = 60s) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool held = false;
            shell->on_loop([&] { held = done(); });
            if (held) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);   // the window manager works in its own process
        }
    }
    GdkWindowState state() {
        auto* window = gtk_widget_get_window(GTK_WIDGET(shell->main_window()));
        return window ? gdk_window_get_state(window) : GdkWindowState(0);
    }
    // Makes the tray with `view`'s menu (on the event thread, whatever the shell's answer limit), its
    // clicks recorded, and waits for it on the session's StatusNotifier host (`watching`).
    void make_tray(TrayView const& view) {
        auto& watcher = watching.emplace(session.bus_address());
        ASSERT_TRUE(watcher.ready());
        std::optional<std::expected<void, Error>> made;
        ASSERT_TRUE(shell->on_loop(
            [&] {
                made = shell->create_tray(TraySpec{.id = kTrayId,
                                                   .png = std::string(tray_png()),
                                                   .tooltip = "Palvenor Helper",
                                                   .menu = tray_menu(view),
                                                   .on_menu = [this](std::string const& id) {
                                                       std::lock_guard hold(click_lock);
                                                       clicks.push_back(id);
                                                   }});
            },
            60s));
        ASSERT_TRUE(made && *made);
        ASSERT_TRUE(watcher.wait_for_item(60s));
    }
    std::vector<std::string> clicked() {
        std::lock_guard hold(click_lock);
        return clicks;
    }
    // Whether the tray's menu comes to show `texts` on the panel.
    bool shows(std::vector<std::string> const& texts) {
        return test::eventually([&] { return fakes::exported_texts(watching->menu()) == texts; });
    }
    static int id_of(fakes::ExportedMenu const& menu, std::string const& label) {
        for (auto const& e : menu.items)
            if (e.label == label) return e.id;
        return -1;
    }
    static std::vector<int> ids(fakes::ExportedMenu const& menu) {
        std::vector<int> out;
        for (auto const& e : menu.items) out.push_back(e.id);
        return out;
    }
    // The window's id on the display (0 before it is made).
    unsigned long xid() {
        auto* window = gtk_widget_get_window(GTK_WIDGET(shell->main_window()));
        return window ? gdk_x11_window_get_xid(window) : 0;
    }

    bool hidden_with_page = false;
    std::chrono::milliseconds answer_limit = kShellAnswerLimit;
    test::DesktopSession session;
    AppContext const context = app_context(program_page_table());   // the program's own, its icon with it
    PageFiles const page_files{fixture_page_table()};
    std::optional<fakes::StatusWatcher> watching;  // outlives the shell, which calls it
    std::mutex click_lock;
    std::vector<std::string> clicks;  // the tray's clicks, by id
    std::unique_ptr<GtkShell> shell;
    std::promise<std::expected<int, Error>> ran;
    std::shared_future<std::expected<int, Error>> result = ran.get_future().share();
    std::promise<void> released;   // the test is done with the shell
    std::promise<void> gone;       // the shell is taken down
    std::thread loop;
    std::atomic<bool> set_up{false};
};

TEST_F(ShellOnADesktop, TheWindowHasItsFixedSizeAndTitleAndACloseOnlyHidesIt) {
    if (!test::in_own_process()) return test::run_in_own_process();
    ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->main_window())); }));
    ASSERT_TRUE(until([&] {
        return gtk_widget_get_allocated_width(shell->content_area()) == 420 &&
               gtk_widget_get_allocated_height(shell->content_area()) == 660;
    }));
    ASSERT_TRUE(shell->on_loop(
        [&] {
            EXPECT_STREQ(gtk_window_get_title(shell->main_window()), "Palvenor Helper");
            EXPECT_FALSE(gtk_window_get_resizable(shell->main_window()));
            int width = 0, height = 0;
            gtk_window_get_size(shell->main_window(), &width, &height);
            EXPECT_EQ(width, 420);
            EXPECT_EQ(height, 660);
            // Its icon is the mark, not the desktop's generic one.
            GdkPixbuf* icon = gtk_window_get_icon(shell->main_window());
            ASSERT_NE(icon, nullptr);
            EXPECT_EQ(gdk_pixbuf_get_width(icon), 128);
            EXPECT_EQ(gdk_pixbuf_get_height(icon), 128);
        },
        60s));
    EXPECT_TRUE(shell->main_visible());

    ASSERT_TRUE(shell->on_loop([&] { gtk_window_close(shell->main_window()); }, 60s));
    EXPECT_FALSE(shell->main_visible());
    auto const& done = result;
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);   // the app runs on
    // A window mapped again before its manager let it go can be left unmapped by a manager that takes
    // the map for its old frame and then lets the window go; a person's next Open comes later.
    ASSERT_TRUE(until([&] { return fakes::let_go_by_the_window_manager(xid()); }));

    // Shown again after a minimise: restored and focused.
    ASSERT_TRUE(shell->show_main());
    ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->main_window())) && !(state() & GDK_WINDOW_STATE_ICONIFIED); }));
    // The window manager drops a request for a window it has not taken on yet: asked until it holds.
    ASSERT_TRUE(until([&] {
        if (state() & GDK_WINDOW_STATE_ICONIFIED) return true;
        gtk_window_iconify(shell->main_window());
        return false;
    }));
    ASSERT_TRUE(shell->show_main());
    EXPECT_TRUE(until([&] {
        return !(state() & GDK_WINDOW_STATE_ICONIFIED) && (state() & GDK_WINDOW_STATE_FOCUSED) != 0 &&
               gtk_window_is_active(shell->main_window());
    }));
    EXPECT_TRUE(shell->main_visible());

    shell->exit(0);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto const code = done.get();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// The tray's menu as a panel reads it over the bus. New texts, enabled states and check marks leave
// the layout and its ids as they were, so that a menu open on the panel stays open and a click on an id
// read before a change still arrives; a mark set from the view is no click.
TEST_F(ShellOnADesktop, TheTrayMenuChangesInPlace) {
    if (!test::in_own_process()) return test::run_in_own_process();
    TrayView view{.paired = true, .lines = {"Starting"}, .update_line = "Version 1",
                  .update_action = TrayAction{"update_check", "Check for updates", true}};
    ASSERT_NO_FATAL_FAILURE(make_tray(view));
    auto& watcher = *watching;
    ASSERT_TRUE(shows({"Starting (off)", "-", "Open Palvenor Helper", "Pause", "-", "Version 1 (off)", "Check for updates",
                       "-", "Start at login [ ]", "-", "Quit Palvenor Helper"}))
        << testing::PrintToString(fakes::exported_texts(watcher.menu()));
    auto const first = watcher.layout().value();

    struct Change {
        char const* name;
        std::function<void(TrayView&)> change;
        std::vector<std::string> shown;
        char const* click;   // the label the item had before any change, and its id
        char const* id;
    };
    Change const changes[] = {
        {"online", [](TrayView& v) { v.lines = {"Online as vm"}; },
         {"Online as vm (off)", "-", "Open Palvenor Helper", "Pause", "-", "Version 1 (off)", "Check for updates", "-",
          "Start at login [ ]", "-", "Quit Palvenor Helper"},
         "Pause", "pause"},
        {"paused",
         [](TrayView& v) {
             v.paused = true;
             v.lines = {"Paused"};
         },
         {"Paused (off)", "-", "Open Palvenor Helper", "Resume", "-", "Version 1 (off)", "Check for updates", "-",
          "Start at login [ ]", "-", "Quit Palvenor Helper"},
         "Pause", "pause"},
        {"checking, at login",
         [](TrayView& v) {
             v.autostart = true;
             v.update_action = TrayAction{"update_check", "Checking for updates\u2026", false};
         },
         {"Paused (off)", "-", "Open Palvenor Helper", "Resume", "-", "Version 1 (off)", "Checking for updates\u2026 (off)",
          "-", "Start at login [x]", "-", "Quit Palvenor Helper"},
         "Open Palvenor Helper", "open"},
    };
    std::vector<std::string> expected_clicks;
    for (auto const& c : changes) {
        SCOPED_TRACE(c.name);
        c.change(view);
        ASSERT_TRUE(shell->set_tray_menu(tray_menu(view)));
        ASSERT_TRUE(shows(c.shown)) << testing::PrintToString(fakes::exported_texts(watcher.menu()));
        auto const now = watcher.layout().value();
        EXPECT_EQ(now.revision, first.revision);
        EXPECT_EQ(ids(now), ids(first));
        ASSERT_TRUE(watcher.click(id_of(first, c.click)));
        expected_clicks.push_back(c.id);
        EXPECT_TRUE(test::eventually([&] { return clicked() == expected_clicks; })) << testing::PrintToString(clicked());
    }

    // A click on the check item turns its mark over on the spot; the same view again puts the view's
    // mark back, and neither counts as a second click.
    ASSERT_TRUE(watcher.click(id_of(first, "Start at login")));
    expected_clicks.push_back("autostart");
    ASSERT_TRUE(test::eventually([&] { return clicked() == expected_clicks; })) << testing::PrintToString(clicked());
    ASSERT_TRUE(shell->set_tray_menu(tray_menu(view)));
    EXPECT_TRUE(test::eventually([&] { return fakes::exported_texts(watcher.menu()).at(8) == "Start at login [x]"; }))
        << testing::PrintToString(fakes::exported_texts(watcher.menu()));
    EXPECT_EQ(clicked(), expected_clicks);
}

// With the menu open on the panel, lines come and go: "Running your agents", a second workspace,
// Pause under the service, the update's lines, and items in another order. The menu stays the same
// object: an item that goes is hidden, one that comes back is shown again with its old id and no new
// layout, and only an item never shown before is added to the layout. Every id the panel read keeps
// naming its item, and a click on an id read before the changes lands where it was aimed.
TEST_F(ShellOnADesktop, TheOpenTrayMenuKeepsItsItemsAsLinesComeAndGo) {
    if (!test::in_own_process()) return test::run_in_own_process();
    TrayView const online{.paired = true, .lines = {"Online as vm"}, .headline = "Online as vm"};
    ASSERT_NO_FATAL_FAILURE(make_tray(online));
    auto& watcher = *watching;
    std::vector<std::string> const quiet{"Online as vm (off)", "-", "Open Palvenor Helper", "Pause", "-",
                                         "Start at login [ ]", "-", "Quit Palvenor Helper"};
    auto busy = quiet;  // with the line of the agents at work
    busy.insert(busy.begin() + 1, "Running your agents (off)");
    ASSERT_TRUE(shows(quiet)) << testing::PrintToString(fakes::exported_texts(watcher.menu()));
    auto const first = watcher.layout().value();
    auto menu_object = [&] {
        GtkWidget* menu = nullptr;
        EXPECT_TRUE(shell->on_loop([&] { menu = shell->tray_indicator()->menu_widget(); }, 60s));
        return menu;
    };
    GtkWidget* const opened = menu_object();
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(watcher.open_menu());

    auto with = [&](std::function<void(TrayView&)> const& change) {
        TrayView view = online;
        change(view);
        return tray_menu(view);
    };
    auto agents = [](TrayView& v) { v.agents = "Running your agents"; };
    auto moved = tray_menu(online);
    std::swap(moved[2], moved[3]);  // open and pause
    struct Step {
        char const* name;
        TrayMenu menu;
        std::vector<std::string> shown;
        bool same_layout;   // only shown or hidden: the panel's layout stays as it was
        char const* click;  // a label of the first menu, and the id its click gives
        char const* id;
    };
    Step const steps[] = {
        {"agents at work", with(agents), busy, false, "Pause", "pause"},
        {"agents done", tray_menu(online), quiet, true, "Open Palvenor Helper", "open"},
        {"agents at work again", with(agents), busy, true, "Pause", "pause"},
        {"a second workspace",
         with([](TrayView& v) {
             v.lines = {"a.example: Online as vm", "b.example: Starting"};
             v.agents = "Running your agents";
         }),
         {"a.example: Online as vm (off)", "b.example: Starting (off)", "Running your agents (off)", "-",
          "Open Palvenor Helper", "Pause", "-", "Start at login [ ]", "-", "Quit Palvenor Helper"},
         false,
         "Quit Palvenor Helper",
         "quit"},
        {"the service: no Pause",
         with([](TrayView& v) { v.has_service = true; }),
         {"Online as vm (off)", "-", "Open Palvenor Helper", "-", "Start at login [ ]", "-",
          "Quit Palvenor Helper"},
         true,
         "Open Palvenor Helper",
         "open"},
        {"an update to restart for",
         with([](TrayView& v) {
             v.update_line = "Waiting for what is running here";
             v.update_action = TrayAction{"update_restart", "Restart to update to 0.2.30", true};
         }),
         {"Online as vm (off)", "-", "Open Palvenor Helper", "Pause", "-",
          "Waiting for what is running here (off)", "Restart to update to 0.2.30", "-", "Start at login [ ]",
          "-", "Quit Palvenor Helper"},
         false,
         "Start at login",
         "autostart"},
        {"two items moved",
         moved,
         {"Online as vm (off)", "-", "Pause", "Open Palvenor Helper", "-", "Start at login [ ]", "-",
          "Quit Palvenor Helper"},
         false,
         "Pause",
         "pause"},
        {"as at first", tray_menu(online), quiet, true, "Open Palvenor Helper", "open"},
    };
    auto before = first;
    std::vector<std::string> expected_clicks;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell->set_tray_menu(step.menu));
        ASSERT_TRUE(shows(step.shown)) << testing::PrintToString(fakes::exported_texts(watcher.menu()));
        auto const now = watcher.layout().value();
        if (step.same_layout) {
            EXPECT_EQ(now.revision, before.revision);
            EXPECT_EQ(ids(now), ids(before));
        }
        // Every item the panel knew is still there under its id, shown or hidden.
        EXPECT_THAT(ids(now), testing::IsSupersetOf(ids(before)));
        EXPECT_EQ(menu_object(), opened);
        ASSERT_TRUE(watcher.click(id_of(first, step.click)));
        expected_clicks.push_back(step.id);
        EXPECT_TRUE(test::eventually([&] { return clicked() == expected_clicks; }))
            << testing::PrintToString(clicked());
        before = now;
    }
    EXPECT_TRUE(watcher.close_menu());
}

// A shell whose calls from other threads give up after a tenth of a second.
class LateLoop : public ShellOnADesktop {
protected:
    LateLoop() { answer_limit = 100ms; }
};

// The loop held busy past its callers' limits, as a loaded desktop can hold it: each call gives up and
// returns. Work that used the caller's own state is dropped and never runs; the window shown and the
// tray's menu and tooltip, whose work owns what it uses, come once the loop is free. The callers'
// state is gone when they return: a late use of it would be a use after free or after return (the
// sanitizers').
TEST_F(LateLoop, WorkTheLoopTakesLateUsesNothingOfACallerThatReturned) {
    if (!test::in_own_process()) return test::run_in_own_process();
    ASSERT_NO_FATAL_FAILURE(make_tray(TrayView{.paired = true, .lines = {"Online as vm"}}));
    std::vector<std::string> const shown{"Online as vm (off)", "-", "Open Palvenor Helper", "Pause", "-",
                                         "Start at login [ ]", "-", "Quit Palvenor Helper"};
    ASSERT_TRUE(shows(shown)) << testing::PrintToString(fakes::exported_texts(watching->menu()));
    ASSERT_TRUE(shell->on_loop([&] { gtk_widget_hide(GTK_WIDGET(shell->main_window())); }, 60s));

    std::promise<void> holding;
    std::promise<void> release;
    auto released = release.get_future();
    std::thread holder([&] {
        shell->on_loop(
            [&] {
                holding.set_value();
                released.wait();
            },
            std::nullopt);
    });
    ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
    {
        auto menu = std::make_unique<TrayMenu>(tray_menu(TrayView{.paired = true, .lines = {"Late"}}));
        auto const set = shell->set_tray_menu(*menu);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().text, "The desktop did not answer in time.");
    }
    {
        auto text = std::make_unique<std::string>("Palvenor Helper: late");
        EXPECT_FALSE(shell->set_tray_tooltip(*text));
    }
    EXPECT_TRUE(shell->main_visible());  // an unanswered question counts as shown
    EXPECT_FALSE(shell->has_tray());
    {
        auto counted = std::make_unique<int>(0);
        EXPECT_FALSE(shell->on_loop([&] { ++*counted; }));
    }
    EXPECT_FALSE(shell->show_main());
    release.set_value();
    holder.join();

    // Work handed over now runs after all that came before it.
    bool visible = false;
    ASSERT_TRUE(
        shell->on_loop([&] { visible = gtk_widget_get_visible(GTK_WIDGET(shell->main_window())); }, 60s));
    EXPECT_TRUE(visible);
    EXPECT_TRUE(shows({"Late (off)", "-", "Open Palvenor Helper", "Pause", "-", "Start at login [ ]", "-",
                       "Quit Palvenor Helper"}))
        << testing::PrintToString(fakes::exported_texts(watching->menu()));
    EXPECT_EQ(watching->item_property("Title"), "Palvenor Helper: late");

    // Work the loop begins within its caller's limit is waited for to its end, here past the limit.
    // Begun too late (a busy machine), it is dropped, and the next try has twice the time.
    bool answered = false;
    for (auto limit = std::chrono::milliseconds(100); !answered; limit *= 2) {
        ASSERT_LT(limit, 60s);
        auto const called = std::chrono::steady_clock::now();
        auto used = std::make_unique<int>(0);
        bool ended = false;
        answered = shell->on_loop(
            [&] {
                std::this_thread::sleep_until(called + 2 * limit);
                ++*used;
                ended = true;
            },
            limit);
        if (answered) EXPECT_TRUE(ended);
    }
}

class HiddenStart : public ShellOnADesktop {
protected:
    HiddenStart() { hidden_with_page = true; }
};

// A start at login makes the window hidden, and the page is laid out before it is ever shown: a page
// taller than the window then asks for its whole height. Shown later, the window is still 420 x 660,
// and the page has all of that.
TEST_F(HiddenStart, TheWindowShownLaterKeepsItsFixedSize) {
    if (!test::in_own_process()) return test::run_in_own_process();
    ASSERT_TRUE(until([&] {
        auto* page = shell->page_view();
        return page != nullptr && page->shows_page() && !webkit_web_view_is_loading(page->web_view());
    }));
    // Runs `script` in the page until the page's title reads `title`: a script's outcome comes back
    // through the title, and no script value reaches this process.
    auto page_titles = [&](char const* script, std::string_view title) {
        return until([&] {
            auto* view = shell->page_view()->web_view();
            webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            char const* now = webkit_web_view_get_title(view);
            return now != nullptr && now == title;
        });
    };
    ASSERT_TRUE(page_titles("document.body.style.height = '1200px'; document.title = 'tall';", "tall"));
    ASSERT_TRUE(until([&] {
        int least = 0, natural = 0;
        gtk_widget_get_preferred_height(GTK_WIDGET(shell->page_view()->web_view()), &least, &natural);
        return natural >= 1200;
    }));
    EXPECT_FALSE(shell->main_visible());

    ASSERT_TRUE(shell->show_main());
    ASSERT_TRUE(until([&] {
        auto* window = gtk_widget_get_window(GTK_WIDGET(shell->main_window()));
        return gtk_widget_get_mapped(GTK_WIDGET(shell->main_window())) && window != nullptr &&
               gdk_window_get_height(window) > 1;
    }));
    // The page learns its new size from the web process a moment later.
    EXPECT_TRUE(page_titles("document.title = innerWidth + 'x' + innerHeight;", "420x660"));
    ASSERT_TRUE(shell->on_loop(
        [&] {
            int width = 0, height = 0;
            gtk_window_get_size(shell->main_window(), &width, &height);
            EXPECT_EQ(width, 420);
            EXPECT_EQ(height, 660);
            // What the display has for the window, not only what GTK asked for.
            auto* window = gtk_widget_get_window(GTK_WIDGET(shell->main_window()));
            EXPECT_EQ(gdk_window_get_width(window), 420);
            EXPECT_EQ(gdk_window_get_height(window), 660);
            EXPECT_EQ(gtk_widget_get_allocated_height(shell->content_area()), 660);
            EXPECT_FALSE(gtk_window_get_resizable(shell->main_window()));
        },
        60s));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
