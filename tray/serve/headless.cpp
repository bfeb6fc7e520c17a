/*
 * Plays the desktop in memory: operations are recorded and change a few fields instead of showing
 * anything. Those that can fail go through scripted(), which records the attempt and then returns
 * a failure set earlier with fail(), so the fields change only on success. run() blocks its thread
 * until exit() or request_exit() on another one sets m_exit. The fields are shared under m_lock,
 * and m_changes with m_changed wakes whoever waits. Hooks and handlers are called with the lock
 * released, so they may call the shell again.
 */
#include "tray/serve/headless.h"

#include <atomic>
#include <memory>

#include "tray/serve/dispatch.h"

namespace palvenor::tray {

void HeadlessShell::record(std::string what, json::Value detail) {
    {
        std::lock_guard lock(m_lock);
        m_records.push_back({std::move(what), std::move(detail)});
        // Counted under the same lock as the new record, so wait_for cannot see one without the
        // other.
        ++m_changes;
    }
    m_changed.notify_all();
}

std::expected<void, Error> HeadlessShell::scripted(std::string const& what, json::Value detail) {
    std::string failure;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_failures.find(what); it != m_failures.end()) failure = it->second;
    }
    // Recorded whether or not it will fail, so a failed attempt shows up too. record takes m_lock
    // itself, which is why the block above has already let it go.
    record(what, std::move(detail));
    // The namespace is spelled out because the member fail(), which sets failures, would hide the
    // free function.
    if (!failure.empty()) return palvenor::fail(failure);
    return {};
}

void HeadlessShell::emit(std::string_view event, json::Value const& payload) {
    record("emit", json::Value{{"event", event}, {"payload", payload}});
}

std::expected<void, Error> HeadlessShell::show_main() {
    // A scripted failure returns here and leaves m_visible as it was. The lock comes after, since
    // scripted takes it itself.
    TRY_VOID(scripted("show_main", nullptr));
    std::lock_guard lock(m_lock);
    m_visible = true;
    return {};
}

std::expected<void, Error> HeadlessShell::hide_main() {
    TRY_VOID(scripted("hide_main", nullptr));
    std::lock_guard lock(m_lock);
    m_visible = false;
    return {};
}

bool HeadlessShell::main_visible() {
    std::lock_guard lock(m_lock);
    return m_visible;
}

std::expected<void, Error> HeadlessShell::open_url(std::string_view url) {
    // An address that fails the check returns before scripted, so it leaves no record.
    TRY_VOID(check_web_address(url));
    return scripted("open_url", json::Value{{"url", url}});
}

std::expected<void, Error> HeadlessShell::reveal_file(std::filesystem::path const& path) {
    return scripted("reveal_file", json::Value{{"path", path.string()}});
}

std::expected<void, Error> HeadlessShell::open_folder(std::filesystem::path const& path) {
    return scripted("open_folder", json::Value{{"path", path.string()}});
}

// Records the dialog, waits while dialogs are held, then gives the pick. The "parent" detail says
// whether create_main had succeeded by then.
DialogPick HeadlessShell::dialog(std::string what, std::string_view title, std::filesystem::path const& start) {
    bool parent = false;
    {
        std::lock_guard lock(m_lock);
        parent = m_window;
    }
    record(std::move(what), json::Value{{"title", title}, {"start", start.string()}, {"parent", parent}});
    std::unique_lock lock(m_lock);
    ++m_open_dialogs;
    ++m_changes;
    m_changed.notify_all();
    // Without a hold this passes at once and the lock is never let go, so no other thread sees the
    // raised dialog count. With a hold the wait frees the lock, and open_dialogs() can report it.
    m_changed.wait(lock, [this] { return !m_hold; });
    --m_open_dialogs;
    ++m_changes;
    m_changed.notify_all();
    // Read after the wait, so a pick set while the dialog was held is the one returned.
    return m_pick;
}

DialogPick HeadlessShell::pick_file(std::string_view title, std::filesystem::path const& start) {
    return dialog("pick_file", title, start);
}

DialogPick HeadlessShell::pick_folder(std::string_view title, std::filesystem::path const& start) {
    return dialog("pick_folder", title, start);
}

std::expected<void, Error> HeadlessShell::set_autostart(bool on) {
    TRY_VOID(scripted("set_autostart", json::Value{{"on", on}}));
    std::lock_guard lock(m_lock);
    m_autostart = on;
    return {};
}

std::expected<bool, Error> HeadlessShell::autostart_enabled() {
    TRY_VOID(scripted("autostart_enabled", nullptr));
    std::lock_guard lock(m_lock);
    return m_autostart;
}

void HeadlessShell::exit(int code) {
    record("exit", json::Value{{"code", code}});
    std::function<bool(std::optional<int>)> allowed;
    {
        std::lock_guard lock(m_lock);
        // The hook is asked only while run() waits. Before that, the code is simply stored:
        // exit(3) during setup makes run() return 3 without waiting.
        if (m_running) allowed = m_hooks.exit_requested;
    }
    // A refusal leaves m_exit unset and run() waiting, though the "exit" record stays.
    if (allowed && !allowed(code)) return;
    {
        std::lock_guard lock(m_lock);
        m_exit = code;
        ++m_changes;
    }
    m_changed.notify_all();
}

std::expected<void, Error> HeadlessShell::create_main(bool visible) {
    TRY_VOID(scripted("create_main", json::Value{{"visible", visible}}));
    std::lock_guard lock(m_lock);
    m_window = true;
    m_visible = visible;
    return {};
}

namespace {
// A separator becomes "-", and other entries become objects. Only check items have "checked", so a
// plain item gives just id, text and enabled.
json::Value menu_json(TrayMenu const& menu) {
    auto out = json::Value::array();
    for (auto const& e : menu) {
        if (e.kind == MenuEntry::Kind::Separator) {
            out.push_back("-");
            continue;
        }
        json::Value item{{"id", e.id}, {"text", e.text}, {"enabled", e.enabled}};
        if (e.kind == MenuEntry::Kind::Check) item["checked"] = e.checked;
        out.push_back(std::move(item));
    }
    return out;
}
}  // namespace

std::expected<void, Error> HeadlessShell::create_tray(TraySpec spec) {
    // The details are taken from `spec` before it is moved into m_tray below. The picture is
    // recorded by its size in bytes, not its content.
    TRY_VOID(scripted("create_tray", json::Value{{"id", spec.id},
                                                 {"tooltip", spec.tooltip},
                                                 {"png_bytes", spec.png.size()},
                                                 {"menu", menu_json(spec.menu)}}));
    std::lock_guard lock(m_lock);
    m_tray = std::move(spec);
    return {};
}

bool HeadlessShell::has_tray() {
    std::lock_guard lock(m_lock);
    return m_tray.has_value();
}

std::expected<void, Error> HeadlessShell::set_tray_menu(TrayMenu const& menu) {
    // Without a tray this fails before anything is recorded. The lock is dropped between this test
    // and the change below; that holds because nothing here ever empties m_tray again.
    if (!has_tray()) return palvenor::fail("There is no tray icon.");
    TRY_VOID(scripted("set_tray_menu", menu_json(menu)));
    std::lock_guard lock(m_lock);
    m_tray->menu = menu;
    return {};
}

std::expected<void, Error> HeadlessShell::set_tray_tooltip(std::string const& text) {
    if (!has_tray()) return palvenor::fail("There is no tray icon.");
    TRY_VOID(scripted("set_tray_tooltip", json::Value{{"text", text}}));
    std::lock_guard lock(m_lock);
    m_tray->tooltip = text;
    return {};
}

std::expected<void, Error> HeadlessShell::claim_link_scheme() { return scripted("claim_link_scheme", nullptr); }

std::expected<int, Error> HeadlessShell::run(ShellHooks hooks) {
    // Setup runs before the hooks are stored and without the lock. If it fails, run() returns its
    // error and running() never turns true.
    if (hooks.setup) TRY_VOID(hooks.setup());
    {
        std::unique_lock lock(m_lock);
        m_hooks = std::move(hooks);
        m_running = true;
        // Counted so that a wait_for on running() wakes up.
        ++m_changes;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_exit.has_value(); });
        m_running = false;
    }
    if (m_hooks.exiting) m_hooks.exiting();
    return *m_exit;
}

void HeadlessShell::second_launch(std::vector<std::string> const& argv, std::string const& cwd) {
    // Copied under the lock and called outside it. Before run() has stored any hooks the copy is
    // empty and nothing happens.
    ShellHooks hooks;
    {
        std::lock_guard lock(m_lock);
        hooks = m_hooks;
    }
    if (hooks.second_instance) hooks.second_instance(argv, cwd);
}

bool HeadlessShell::request_exit() {
    ShellHooks hooks;
    {
        std::lock_guard lock(m_lock);
        hooks = m_hooks;
    }
    // Unlike exit(), this passes no code to the hook. No hook means yes; a refusal is recorded as
    // "exit_refused", and consent ends run() with code 0.
    bool const allowed = !hooks.exit_requested || hooks.exit_requested(std::nullopt);
    if (!allowed) {
        record("exit_refused");
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        m_exit = 0;
        ++m_changes;
    }
    m_changed.notify_all();
    return true;
}

void HeadlessShell::click(std::string const& id) {
    std::function<void(std::string const&)> handler;
    {
        std::lock_guard lock(m_lock);
        // The handler is copied, so it may replace the tray while it runs. The id is passed on as
        // given, without a look at the menu.
        if (m_tray) handler = m_tray->on_menu;
    }
    if (handler) handler(id);
}

bool HeadlessShell::running() const {
    std::lock_guard lock(m_lock);
    return m_running;
}

TrayMenu HeadlessShell::tray_menu() const {
    std::lock_guard lock(m_lock);
    return m_tray ? m_tray->menu : TrayMenu{};
}

std::string HeadlessShell::tray_tooltip() const {
    std::lock_guard lock(m_lock);
    return m_tray ? m_tray->tooltip : std::string();
}

// `operation` is the name given to scripted, such as "show_main". The failure is not used up: each
// such call fails until an empty text removes it.
void HeadlessShell::fail(std::string const& operation, std::string text) {
    std::lock_guard lock(m_lock);
    if (text.empty())
        m_failures.erase(operation);
    else
        m_failures[operation] = std::move(text);
}

void HeadlessShell::answer_dialogs(DialogPick pick) {
    std::lock_guard lock(m_lock);
    // Stays in force for every later dialog until another pick is set.
    m_pick = std::move(pick);
}

void HeadlessShell::hold_dialogs() {
    std::lock_guard lock(m_lock);
    m_hold = true;
}

void HeadlessShell::release_dialogs() {
    {
        std::lock_guard lock(m_lock);
        m_hold = false;
        ++m_changes;
    }
    // Wakes all held dialogs, not just one.
    m_changed.notify_all();
}

// Replaces the call's responder with one that records the answer under the command's name, as "ok"
// or "err". A second answer is kept as "answer_again" rather than dropped, so double replies can
// be seen. The responder holds `this`, so the shell must outlive the call.
PageCall HeadlessShell::recorded(PageCall call) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    call.respond = [this, answered, name = call.name](PageAnswer answer) {
        json::Value detail{{"command", name}};
        if (answer)
            detail["ok"] = std::move(*answer);
        else
            detail["err"] = std::move(answer.error());
        record(answered->exchange(true) ? "answer_again" : "answer", std::move(detail));
    };
    return call;
}

void HeadlessShell::call(App& app, PageCall call) { serve_page_call(app, recorded(std::move(call))); }

void HeadlessShell::call(App& app, std::string name, json::Value args) {
    call(app, PageCall{.name = std::move(name), .args = std::move(args)});
}

std::vector<ShellRecord> HeadlessShell::records() const {
    std::lock_guard lock(m_lock);
    return m_records;
}

std::vector<ShellRecord> HeadlessShell::records(std::string const& what) const {
    std::vector<ShellRecord> kept;
    // records() returns a copy that lives as long as the loop, so moving entries out leaves
    // m_records whole.
    for (auto& r : records())
        if (r.what == what) kept.push_back(std::move(r));
    return kept;
}

std::size_t HeadlessShell::open_dialogs() const {
    std::lock_guard lock(m_lock);
    return m_open_dialogs;
}

bool HeadlessShell::wait_for(std::function<bool(HeadlessShell const&)> const& done,
                             std::chrono::milliseconds limit) const {
    // The deadline is fixed once, so a wake-up does not start the limit anew.
    auto const until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_lock);
    for (;;) {
        // The count is noted before `done` runs without the lock, which it needs free to call the
        // shell's own methods. A change during the test is then not lost: with 7 noted and 8 by
        // the time of the wait, the wait ends at once and `done` is asked again.
        auto const seen = m_changes;
        lock.unlock();
        bool const ok = done(*this);
        lock.lock();
        if (ok) return true;
        // False means the time ran out with no change since the test; `done` is then asked one
        // last time.
        if (!m_changed.wait_until(lock, until, [&] { return m_changes != seen; })) {
            lock.unlock();
            return done(*this);
        }
    }
}

}  // namespace palvenor::tray
