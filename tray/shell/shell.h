#pragma once
// The desktop shell as the tray app uses it: events to the page, the window "main", the opener, the
// file dialogs, start at login, the tray and the exit. The shell hands the page's calls to
// serve_page_call, its file requests to serve_page_file and close requests to hide_on_close. Every
// operation may be called from any thread; a failure is a text for people.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::tray {

class PageFiles;
struct Picture;
struct AppState;
struct AppContext;
class Runtime;

// A command's answer: its JSON value, or its failure (a JSON string; `tool_link`'s is an object).
using PageAnswer = std::expected<json::Value, json::Value>;
// Takes a call's one answer; may be called from any thread.
using Responder = std::function<void(PageAnswer)>;

// One call of the page, as the shell hands it over.
struct PageCall {
    std::string name;
    json::Value args = json::Value::object();
    std::string window = "main";
    std::string webview = "main";
    std::optional<std::string> remote;   // none: the app's own local page; else the calling page's address
    Responder respond;
};

// What a file dialog picked: a path, a "file:" address the system could not give as a path, or nothing.
using DialogPick = std::optional<std::string>;
// What a dialog picked as a local path text (invalid UTF-8 as U+FFFD): a path as it is, a "file:"
// address with no host (or "localhost") as its decoded path; none for anything else.
std::optional<std::string> picked_local_path(DialogPick const& pick);

// One entry of the tray's menu: an item, a check item or a separator (which has no id or text).
struct MenuEntry {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = false;
    bool checked = false;
    friend bool operator==(MenuEntry const&, MenuEntry const&) = default;
};
using TrayMenu = std::vector<MenuEntry>;

// The tray icon as it is created: its id, its picture (PNG bytes, already checked), its tooltip, its
// first menu and the handler of its menu's clicks (called on the shell's event thread with the id).
struct TraySpec {
    std::string id;
    std::string png;
    std::string tooltip;
    TrayMenu menu;
    std::function<void(std::string const& id)> on_menu;
};

// What the app gives the shell's event loop. Every hook runs on the shell's event thread.
struct ShellHooks {
    // The set-up hook: runs once before the loop takes events; its failure ends the start.
    std::function<std::expected<void, Error>()> setup;
    // A later start of the program: its argument list (the program first) and working folder.
    std::function<void(std::vector<std::string> const& argv, std::string const& cwd)> second_instance;
    // Whether an exit may go ahead: none is the shell's own wish to end, a code the app's exit.
    std::function<bool(std::optional<int> code)> exit_requested;
    // A close request of a window (refused by the shell).
    std::function<void(std::string_view window)> window_close;
    // The app is ending (once).
    std::function<void()> exiting;
    // Every call of the window's page (serve_page_call), and the page's files.
    std::function<void(PageCall)> page_call;
    PageFiles const* page_files = nullptr;
    // The window's icon, kept by the app for as long as the shell runs; none: the desktop's own.
    Picture const* window_icon = nullptr;
};

class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // Sends `event` with its payload to every page of the app, in order with the calls' answers.
    virtual void emit(std::string_view event, json::Value const& payload) = 0;

    // The window "main": shown unminimised and focused, hidden, and whether it is shown.
    virtual std::expected<void, Error> show_main() = 0;
    virtual std::expected<void, Error> hide_main() = 0;
    virtual bool main_visible() = 0;

    // Opens an http(s) address in the browser; anything else fails with "Only web addresses are opened.".
    virtual std::expected<void, Error> open_url(std::string_view url) = 0;
    // Shows a file selected in its folder; opens a folder in the file manager.
    virtual std::expected<void, Error> reveal_file(std::filesystem::path const& path) = 0;
    virtual std::expected<void, Error> open_folder(std::filesystem::path const& path) = 0;

    // Blocking dialogs: run them on the runtime's blocking pool.
    virtual DialogPick pick_file(std::string_view title, std::filesystem::path const& start) = 0;
    virtual DialogPick pick_folder(std::string_view title, std::filesystem::path const& start) = 0;

    virtual std::expected<void, Error> set_autostart(bool on) = 0;
    virtual std::expected<bool, Error> autostart_enabled() = 0;

    // Ends the app with `code`.
    virtual void exit(int code) = 0;

    // Creates the window "main" (once), shown or hidden.
    virtual std::expected<void, Error> create_main(bool visible) = 0;
    // Creates the tray icon (once); replaces its menu or its tooltip (errors when there is no tray). The
    // menu on screen changes in place: an entry of the same kind and id keeps its item, with the new
    // text and states, and entries that go or come are hidden or shown, so that an open menu stays open.
    virtual std::expected<void, Error> create_tray(TraySpec spec) = 0;
    virtual bool has_tray() = 0;
    virtual std::expected<void, Error> set_tray_menu(TrayMenu const& menu) = 0;
    virtual std::expected<void, Error> set_tray_tooltip(std::string const& text) = 0;
    // Registers this program with the system as the handler of "palvenor-helper" links.
    virtual std::expected<void, Error> claim_link_scheme() = 0;
    // Runs the event loop: the set-up hook first, then events until the app's exit; answers the exit's
    // code. Fails when the shell cannot be built (no display) or the set-up hook fails.
    virtual std::expected<int, Error> run(ShellHooks hooks) = 0;
};

struct App;

// What the page's commands reach of the tray app above its core; an empty hook does nothing.
struct AppHooks {
    std::function<void(App&)> update_check;
    std::function<void(App&)> update_restart;
};

// The running app, as every command and thread of the tray app reaches it.
struct App {
    DesktopShell& shell;
    AppState& state;
    Runtime& runtime;
    AppContext const& context;
    AppHooks hooks;
};

// The opener's rule: http and https addresses only, else "Only web addresses are opened.".
std::expected<void, Error> check_web_address(std::string_view url);

}  // namespace palvenor::tray
