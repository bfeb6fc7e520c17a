#pragma once
// A desktop shell without a display, for tests of the tray app: it records every call made of it, and
// every answer of the page calls it hands over, in one ordered list, and answers as scripted (an
// operation's failure, what the dialogs pick, dialogs held open until released).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/shell/shell.h"

namespace palvenor::tray {

// One recorded call or answer: "emit" {event, payload}, "answer" {command, ok | err}, "answer_again"
// (a second answer of one call), "show_main", "hide_main", "open_url" {url}, "reveal_file" {path},
// "open_folder" {path}, "pick_file" / "pick_folder" {title, start}, "set_autostart" {on},
// "exit" {code}, "create_main" {visible}, "create_tray" {id, tooltip, png_bytes},
// "set_tray_menu", "set_tray_tooltip" {text}, "claim_link_scheme", "exit_refused".
struct ShellRecord {
    std::string what;
    json::Value detail;
};

class HeadlessShell : public DesktopShell {
public:
    explicit HeadlessShell(bool main_visible = true) : m_visible(main_visible) {}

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
    // Runs the set-up hook, then waits for exit(code), runs the exit hook and answers the code.
    std::expected<int, Error> run(ShellHooks hooks) override;

    // What the event loop would do on its own, from the calling thread once run has set up:
    // a later start, the shell's own wish to end (answers whether it went ahead), a menu click.
    void second_launch(std::vector<std::string> const& argv, std::string const& cwd = "/");
    bool request_exit();
    void click(std::string const& id);
    // Whether run has finished the set-up hook (and so takes the calls above).
    bool running() const;
    // The tray's menu and tooltip now (empty without a tray).
    TrayMenu tray_menu() const;
    std::string tray_tooltip() const;

    // From now on the operation of that name (as recorded) fails with `text`; an empty text clears it.
    void fail(std::string const& operation, std::string text);
    // What the dialogs pick from now on (nothing at first).
    void answer_dialogs(DialogPick pick);
    // Dialogs opened from now on stay open until release_dialogs.
    void hold_dialogs();
    void release_dialogs();

    // The call with a responder that records its answer here.
    PageCall recorded(PageCall call);
    // serve_page_call of a recorded call.
    void call(App& app, PageCall call);
    void call(App& app, std::string name, json::Value args = json::Value::object());

    std::vector<ShellRecord> records() const;
    std::vector<ShellRecord> records(std::string const& what) const;
    std::size_t open_dialogs() const;
    // Waits until `done` holds for the records (and the open dialogs); false after `limit`.
    bool wait_for(std::function<bool(HeadlessShell const&)> const& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    void record(std::string what, json::Value detail = nullptr);
    std::expected<void, Error> scripted(std::string const& what, json::Value detail);
    DialogPick dialog(std::string what, std::string_view title, std::filesystem::path const& start);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<ShellRecord> m_records;
    std::map<std::string, std::string> m_failures;
    DialogPick m_pick;
    bool m_hold = false;
    std::size_t m_open_dialogs = 0;
    std::size_t m_changes = 0;   // counts every change the waiters look at
    bool m_visible;
    bool m_autostart = false;
    bool m_window = false;
    std::optional<TraySpec> m_tray;
    ShellHooks m_hooks;
    bool m_running = false;
    std::optional<int> m_exit;
};

}  // namespace palvenor::tray
