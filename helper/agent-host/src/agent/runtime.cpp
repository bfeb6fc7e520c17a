/*
 * Gives coroutines their ways to wait, and adds small helpers for starting adapters and sorting
 * JSON records. The lock, the notifier and the latch share one pattern: a waiter parks a timer in
 * a list guarded by the object's mutex, and the other side wakes it under that mutex. The end of a
 * timer wait proves nothing by itself, so each waiter takes the mutex again and reads the state.
 * No mutex is held while a coroutine waits on its timer.
 */
#include "helper/agent-host/src/agent/runtime.h"

#include <algorithm>

#include "helper/agent-host/src/agent/programs.h"

namespace palvenor::agent {

// ---- AsyncLock ----------------------------------------------------------------------------------

Task<AsyncLock::Guard> AsyncLock::lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Parked> parked;
    {
        std::lock_guard lock(m_mutex);
        if (!m_locked && m_waiters.empty()) {
            m_locked = true;
            co_return Guard(this);
        }
        parked = std::make_shared<detail::Parked>(ex);
        // Queued under the same hold of the mutex as the check above, so an unlock() cannot slip
        // in between and miss this waiter.
        m_waiters.push_back(parked);
    }
    for (;;) {
        std::error_code ec;  // woken, expired or cancelled: the state tells which
        co_await parked->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        bool cancelled = false;
        {
            auto state = co_await asio::this_coro::cancellation_state;
            cancelled = state.cancelled() != asio::cancellation_type::none;
        }
        std::unique_lock lock(m_mutex);
        // Tested before the cancellation: a woken waiter has already left the queue and owns the
        // lock, so throwing here would leave it taken with no holder.
        if (parked->woken) co_return Guard(this);  // handed over by unlock()
        if (cancelled) {
            // Out of the queue, or unlock() would later hand the lock to a coroutine that has
            // gone.
            std::erase(m_waiters, parked);
            lock.unlock();
            detail::throw_cancelled();
        }
    }
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
    std::lock_guard lock(m_mutex);
    if (m_locked || !m_waiters.empty()) return std::nullopt;
    m_locked = true;
    return Guard(this);
}

// With A holding and B, then C queued, A's unlock wakes and removes B while `m_locked` stays true;
// only an unlock that finds no waiters clears it.
void AsyncLock::unlock() {
    std::lock_guard lock(m_mutex);
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // The lock passes straight to the first waiter; it stays taken.
    detail::wake(m_waiters.front());
    m_waiters.pop_front();
}

// ---- Notifier -----------------------------------------------------------------------------------

Task<Notifier::Registration> Notifier::listen() {
    auto ex = co_await asio::this_coro::executor;
    Registration r;
    r.m_owner = this;
    r.m_parked = std::make_shared<detail::Parked>(ex);
    std::lock_guard lock(m_mutex);
    // Registered before the caller gets the object, so a notification between listen() and
    // wait_until() is still seen.
    m_waiters.push_back(r.m_parked);
    co_return r;
}

void Notifier::notify_all() {
    std::lock_guard lock(m_mutex);
    for (auto& w : m_waiters) detail::wake(w);
    m_waiters.clear();
}

// Reaches the mutex through a plain pointer, so the notifier must outlive its registrations.
Notifier::Registration::~Registration() {
    if (!m_owner || !m_parked) return;
    std::lock_guard lock(m_owner->m_mutex);
    std::erase(m_owner->m_waiters, m_parked);
}

Task<bool> Notifier::Registration::wait_until(Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(m_owner->m_mutex);
            // Looked at before the deadline: a notification that has arrived counts even when the
            // time is already up.
            if (m_parked->woken) co_return true;
        }
        if (Clock::now() >= deadline) co_return false;
        co_await detail::stop_if_cancelled();
        std::error_code ec;  // woken, expired or cancelled: the state tells which
        co_await detail::arm(m_parked, deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// ---- Latch --------------------------------------------------------------------------------------

void Latch::set() {
    std::lock_guard lock(m_mutex);
    // Set before the wake-ups and not reset here, so later waits return at once.
    m_set = true;
    for (auto& w : m_waiters) detail::wake(w);
    m_waiters.clear();
}

bool Latch::is_set() const {
    std::lock_guard lock(m_mutex);
    return m_set;
}

Task<bool> Latch::wait_until(Clock::time_point deadline) {
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
    // Built before the push, so every way out passes through it, exceptions included. The lock
    // guards below sit in inner blocks and release the mutex before this object is destroyed.
    detail::Unqueue<decltype(m_waiters)> unqueue{m_mutex, m_waiters, parked};
    {
        std::lock_guard lock(m_mutex);
        if (m_set) co_return true;
        m_waiters.push_back(parked);
    }
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_set) co_return true;
        }
        if (Clock::now() >= deadline) co_return false;
        co_await detail::stop_if_cancelled();
        std::error_code ec;  // woken, expired or cancelled: the state tells which
        co_await detail::arm(parked, deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

Task<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The error is not redirected here, so a cancelled sleep ends in an exception.
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- Periodic ticks -----------------------------------------------------------------------------

Task<void> Ticker::tick() {
    auto const now = Clock::now();
    auto const due = m_next ? *m_next : now;
    // Counted from the due time, not from now, so lateness does not add up. With a 100 ms period
    // and a first tick at 0, a caller returning at 250 gets the ticks of 100 and 200 at once, then
    // waits until 300.
    m_next = due + m_period;
    // Always wait on the timer, also for a tick that is due already: the task gives way once per tick.
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- Adapter utilities --------------------------------------------------------------------------

EnvList adapter_env(std::string_view brand, AdapterSettings const& settings) {
    EnvList env;
    if (brand == "grok") return env;
    if (brand == "codex") {
        if (!settings.model.empty() || !settings.effort.empty()) {
            json::Value config = json::Value::object();
            if (!settings.model.empty()) config["model"] = settings.model;
            if (!settings.effort.empty()) config["model_reasoning_effort"] = settings.effort;
            // Invalid UTF-8 in a setting is replaced; the default handler would throw.
            env.emplace_back("CODEX_CONFIG", config.dump(-1, ' ', false, json::Value::error_handler_t::replace));
        }
        env.emplace_back("INITIAL_AGENT_MODE", "read-only");
        return env;
    }
    if (brand == "cursor") {
        env.emplace_back("NO_OPEN_BROWSER", "1");
        return env;
    }
    if (brand == "antigravity") {
        env.emplace_back("NO_BROWSER", "true");
        return env;
    }
    // Any brand not matched above ends here. An empty model gets a default, while an empty effort
    // leaves its variable out.
    env.emplace_back("ANTHROPIC_MODEL", settings.model.empty() ? std::string("fable") : settings.model);
    if (!settings.effort.empty()) env.emplace_back("CLAUDE_CODE_EFFORT_LEVEL", settings.effort);
    return env;
}

bool npm_available() {
    return locate_program("npm", paths::OpenTool::claude_code).has_value() ||
           locate_program("npx", paths::OpenTool::claude_code).has_value();
}

SetupFailure setup_event(std::string_view code, std::string message) {
    return SetupFailure{std::string(code), std::move(message)};
}

namespace {
// The member as a text when it is one; none otherwise.
std::optional<std::string_view> text_or_none(json::Value const& v, char const* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    // The view points into `v` and is good only while that value lives unchanged.
    return std::string_view(it->get_ref<std::string const&>());
}

// None before every text; texts by unsigned bytes (std::string_view compares as unsigned char).
int compare_part(std::optional<std::string_view> a, std::optional<std::string_view> b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    int c = a->compare(*b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

// A strict ordering, fit for sorting: equal pairs give false. A member that is missing or not a
// string sorts first, so codex without a model precedes codex with model "a", and both precede
// grok.
bool by_brand_then_model(json::Value const& a, json::Value const& b) {
    int c = compare_part(text_or_none(a, "brand"), text_or_none(b, "brand"));
    if (c != 0) return c < 0;
    return compare_part(text_or_none(a, "model"), text_or_none(b, "model")) < 0;
}

}  // namespace palvenor::agent
