// ctest-label: shell
#include "tray/gtk/application.h"

#include <future>

#include <gtest/gtest.h>

#include "test_support/desktop_session.h"
#include "tray/core/context.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

// The shell's event loop on a thread of its own, with the window made shown by the set-up.
class ShellOnADesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.start()) << session.failure();
        session.enter();
        shell = std::make_unique<GtkShell>(std::vector<std::string>{"palvenor-helper"}, session.dir() / "palvenor-helper",
                                           session.helper_home());
        loop = std::thread([this] {
            ran.set_value(shell->run(ShellHooks{
                .setup = [this]() -> std::expected<void, Error> {
                    TRY_VOID(shell->create_main(true));
                    set_up = true;
                    return {};
                },
                .exit_requested = [](std::optional<int> code) { return code.has_value(); },
                .window_close = [this](std::string_view) { (void)shell->hide_main(); },
                .window_icon = &*context.window_icon,
            }));
        });
        ASSERT_TRUE(until([&] { return set_up.load(); }));
    }
    void TearDown() override {
        if (loop.joinable()) {
            shell->exit(0);
            loop.join();
        }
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

    test::DesktopSession session;
    AppContext const context = app_context(program_page_table());   // the program's own, its icon with it
    std::unique_ptr<GtkShell> shell;
    std::promise<std::expected<int, Error>> ran;
    std::thread loop;
    std::atomic<bool> set_up{false};
};

TEST_F(ShellOnADesktop, TheWindowHasItsFixedSizeAndTitleAndACloseOnlyHidesIt) {
    ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->main_window())); }));
    ASSERT_TRUE(until([&] {
        return gtk_widget_get_allocated_width(shell->content_area()) == 420 &&
               gtk_widget_get_allocated_height(shell->content_area()) == 660;
    }));
    shell->on_loop([&] {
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
    });
    EXPECT_TRUE(shell->main_visible());

    shell->on_loop([&] { gtk_window_close(shell->main_window()); });
    EXPECT_FALSE(shell->main_visible());
    auto done = ran.get_future();
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);   // the app runs on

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
    loop.join();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
