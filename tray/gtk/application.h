#pragma once
// The desktop shell on Linux: one GtkApplication "com.palvenor.helper-app" per login (a later start
// hands its arguments and folder to the running one and ends 0), held so that only the app's exit
// with a code ends it; the window "main" with a content area for the page; the tray icon; dialogs,
// the opener, links and start at login. Calls from other threads run on the event loop and are
// answered within 5 s (dialogs without a limit); on the event thread they run inline. A call the loop
// did not take in time is dropped, unless its work owns all it uses (showing or hiding the window,
// the tray's menu and tooltip): that runs when the loop gets to it.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "tray/shell/shell.h"

namespace palvenor::tray {

class TrayIndicator;
class PageView;

inline constexpr char kApplicationId[] = "com.palvenor.helper-app";
inline constexpr std::chrono::seconds kShellAnswerLimit{5};

// What becomes of work handed to the event loop that the loop has not begun when its caller's limit
// is up: dropped (the work may use the caller's own state), or run when the loop gets to it (the work
// owns what it uses).
enum class LateWork { Dropped, RunsLater };

class GtkShell : public DesktopShell {
public:
    // `argv`: the process's words, the program first; `program`: this program's file, for the desktop
    // entries; `icon_fallback`: where the tray picture goes when there is no runtime folder;
    // `answer_limit`: how long a call from another thread waits for the loop to take its work.
    GtkShell(std::vector<std::string> argv, std::filesystem::path program,
             std::filesystem::path icon_fallback, std::chrono::milliseconds answer_limit = kShellAnswerLimit);
    ~GtkShell() override;

    void emit(std::string_view event, json::Value const& payload) override;
    std::expected<void, Error> show_main() override;
    std::expected<void, Error> hide_main() override;
    bool main_visible() override;
    std::expected<void, Error> open_url(std::string_view url) override;
    std::expected<void, Error> reveal_file(std::filesystem::path const& path) override;
    std::expected<void, Error> open_folder(std::filesystem::path const& path) override;
    DialogPick pick_file(std::string_view title, std::filesystem::path const& start) override;
    DialogPick pick_folder(std::string_view title, std::filesystem::path const& start) override;
    std::expected<void, Error> set_autostart(bool on) override;
    std::expected<bool, Error> autostart_enabled() override;
    void exit(int code) override;
    std::expected<void, Error> create_main(bool visible) override;
    std::expected<void, Error> create_tray(TraySpec spec) override;
    bool has_tray() override;
    std::expected<void, Error> set_tray_menu(TrayMenu const& menu) override;
    std::expected<void, Error> set_tray_tooltip(std::string const& text) override;
    std::expected<void, Error> claim_link_scheme() override;
    std::expected<int, Error> run(ShellHooks hooks) override;

    // The window's content area, where the page's view goes (event thread; null before create_main).
    GtkWidget* content_area() const { return m_content; }
    GtkWindow* main_window() const { return m_window; }
    // The page's view in the window (null before create_main, or without the page hooks).
    PageView* page_view() const { return m_page.load(); }
    // The tray icon (event thread; null before create_tray).
    TrayIndicator* tray_indicator() const { return m_tray.get(); }

    // Runs `work` on the event loop and waits for it (inline on the event thread); false when the
    // loop did not begin it within `limit` (none: no limit; by default the shell's answer limit). Work
    // the loop has begun is waited for to its end, however long it takes; work it has not begun by
    // then is dropped, or with LateWork::RunsLater left to run when the loop gets to it.
    bool on_loop(std::function<void()> work) { return on_loop(std::move(work), m_answer_limit); }
    bool on_loop(std::function<void()> work, std::optional<std::chrono::milliseconds> limit,
                 LateWork late = LateWork::Dropped);

private:
    // Runs `change` on the tray on the event loop; fails when there is no tray.
    std::expected<void, Error> with_tray(std::function<void(TrayIndicator&)> change);
    DialogPick dialog(int kind, std::string_view title, std::filesystem::path const& start);
    void startup();
    int command_line(GApplicationCommandLine* line);
    bool close_requested();
    static void on_startup(GApplication*, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

    std::vector<std::string> m_argv;
    std::filesystem::path m_program;
    std::filesystem::path m_icon_fallback;
    std::chrono::milliseconds m_answer_limit;
    ShellHooks m_hooks;
    GtkApplication* m_app = nullptr;
    GtkWindow* m_window = nullptr;
    GtkWidget* m_content = nullptr;
    std::unique_ptr<TrayIndicator> m_tray;
    std::unique_ptr<PageView> m_page_owner;
    std::atomic<PageView*> m_page{nullptr};
    std::optional<Error> m_setup_failed;
    int m_code = 0;
    bool m_ending = false;
};

}  // namespace palvenor::tray
