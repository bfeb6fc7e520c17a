/*
 * Turns calls on the shell into entries of one list, so that a test can drive the app and then
 * check what it asked for and in which order. Operations that can be made to fail go through
 * scripted, which records the call and then answers the failure set for its name; their state
 * changes only on success. One mutex guards the list, the script and the window state, and one
 * condition variable serves both held dialogs and wait_for. Changes that waiters look at raise
 * m_changes, which is how wait_for knows to test its condition again.
 */
#include "tray/shell/headless.h"

#include <atomic>
#include <memory>

#include "tray/core/dispatch.h"

namespace palvenor::tray {

// Takes m_lock itself, and the mutex is not recursive, so a caller must not hold it.
void HeadlessShell::record(std::string what, json::Value detail) {
    {
        std::lock_guard lock(m_lock);
        m_records.push_back({std::move(what), std::move(detail)});
        ++m_changes;
    }
    m_changed.notify_all();
}

// Records the call even when it is about to fail, so a test sees the attempt as well as the error.
// After fail("open_folder", "no manager"), open_folder leaves its record and answers "no manager".
// An empty failure text means success.
std::expected<void, Error> HeadlessShell::scripted(std::string const& what, json::Value detail) {
    std::string failure;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_failures.find(what); it != m_failures.end()) failure = it->second;
    }
    record(what, std::move(detail));
    // Qualified because the member fail, which sets the script, hides the namespace's function
    // here.
    if (!failure.empty()) return palvenor::fail(failure);
    return {};
}

void HeadlessShell::emit(std::string_view event, json::Value const& payload) {
    record("emit", json::Value{{"event", event}, {"payload", payload}});
}

std::expected<void, Error> HeadlessShell::show_main() {
    // A scripted failure returns here, before m_visible changes.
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
    // A refused address returns before scripted, so it leaves no "open_url" record.
    TRY_VOID(check_web_address(url));
    return scripted("open_url", json::Value{{"url", url}});
}

std::expected<void, Error> HeadlessShell::reveal_file(std::filesystem::path const& path) {
    return scripted("reveal_file", json::Value{{"path", path.string()}});
}

std::expected<void, Error> HeadlessShell::open_folder(std::filesystem::path const& path) {
    return scripted("open_folder", json::Value{{"path", path.string()}});
}

// Counts as open from the record until the hold ends; without a hold the wait passes at once. The
// pick is read after the wait, so answer_dialogs can still decide the result of a dialog that is
// being held.
DialogPick HeadlessShell::dialog(std::string what, std::string_view title, std::filesystem::path const& start) {
    record(std::move(what), json::Value{{"title", title}, {"start", start.string()}});
    std::unique_lock lock(m_lock);
    ++m_open_dialogs;
    ++m_changes;
    m_changed.notify_all();
    // The wait gives up m_lock while it sleeps, which lets another thread call release_dialogs or
    // open_dialogs.
    m_changed.wait(lock, [this] { return !m_hold; });
    --m_open_dialogs;
    ++m_changes;
    m_changed.notify_all();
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

void HeadlessShell::apply_tray_view(TrayView const& view) {
    {
        std::lock_guard lock(m_lock);
        m_views.push_back(view);
    }
    record("apply_tray_view");
}

void HeadlessShell::exit(int code) { record("exit", json::Value{{"code", code}}); }

// `operation` must be the exact name given to scripted. Calls that go straight to record, such as
// "emit" or "pick_file", never look at this map.
void HeadlessShell::fail(std::string const& operation, std::string text) {
    std::lock_guard lock(m_lock);
    if (text.empty())
        m_failures.erase(operation);
    else
        m_failures[operation] = std::move(text);
}

void HeadlessShell::answer_dialogs(DialogPick pick) {
    std::lock_guard lock(m_lock);
    m_pick = std::move(pick);
}

void HeadlessShell::hold_dialogs() {
    std::lock_guard lock(m_lock);
    m_hold = true;
}

// Wakes everyone, since several dialogs and wait_for callers may sleep on the same condition
// variable.
void HeadlessShell::release_dialogs() {
    {
        std::lock_guard lock(m_lock);
        m_hold = false;
        ++m_changes;
    }
    m_changed.notify_all();
}

// Replaces any responder the call had. The flag is shared because copies of a std::function must
// agree on whether an answer came, and atomic because answers may come from any thread. The
// responder keeps `this`, so the shell must outlive it.
PageCall HeadlessShell::recorded(PageCall call) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    call.respond = [this, answered, name = call.name](PageAnswer answer) {
        json::Value detail{{"command", name}};
        if (answer)
            detail["ok"] = std::move(*answer);
        else
            detail["err"] = std::move(answer.error());
        // exchange gives the old value: false for the first answer, recorded as "answer", and true
        // for later ones, recorded as "answer_again".
        record(answered->exchange(true) ? "answer_again" : "answer", std::move(detail));
    };
    return call;
}

void HeadlessShell::call(App& app, PageCall call) { serve_page_call(app, recorded(std::move(call))); }

void HeadlessShell::call(App& app, std::string name, json::Value args) {
    // The fields left out keep their defaults, so the call appears to come from the window "main"
    // and the app's own local page.
    call(app, PageCall{.name = std::move(name), .args = std::move(args)});
}

std::vector<ShellRecord> HeadlessShell::records() const {
    std::lock_guard lock(m_lock);
    return m_records;
}

std::vector<ShellRecord> HeadlessShell::records(std::string const& what) const {
    std::vector<ShellRecord> kept;
    for (auto& r : records())
        if (r.what == what) kept.push_back(std::move(r));
    return kept;
}

std::vector<TrayView> HeadlessShell::applied_views() const {
    std::lock_guard lock(m_lock);
    return m_views;
}

std::size_t HeadlessShell::open_dialogs() const {
    std::lock_guard lock(m_lock);
    return m_open_dialogs;
}

// Runs `done` without the lock, because the accessors it calls take m_lock themselves. The
// deadline is set once, so a change does not restart the limit.
bool HeadlessShell::wait_for(std::function<bool(HeadlessShell const&)> const& done,
                             std::chrono::milliseconds limit) const {
    auto const until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_lock);
    for (;;) {
        // Taken before unlocking, so a change made while `done` runs is not missed: if seen is 4
        // and a record makes it 5, the wait below ends at once and `done` runs again.
        auto const seen = m_changes;
        lock.unlock();
        bool const ok = done(*this);
        lock.lock();
        if (ok) return true;
        if (!m_changed.wait_until(lock, until, [&] { return m_changes != seen; })) {
            // One last test after the time is up decides the result.
            lock.unlock();
            return done(*this);
        }
    }
}

}  // namespace palvenor::tray
