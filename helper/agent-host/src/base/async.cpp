/*
 * Gives coroutines a lock, a notifier, a latch and sleeps, mostly on one pattern: a waiter queues
 * a parked timer under a mutex, and the waker goes through that queue. A timer wait may end by
 * wake-up, expiry or cancellation, so the waiting loops look at the shared state again instead of
 * relying on the error code. Time is read through Clock, which a TimeSourceScope can redirect, and
 * the sleeps and Ticker follow it.
 */
#include "helper/agent-host/src/base/async.h"

#include <algorithm>

namespace palvenor::agent {

namespace {
// One per thread: a source set on one thread is not seen by coroutines running on another.
thread_local TimeSource* t_time_source = nullptr;
}  // namespace

Clock::time_point Clock::now() noexcept {
    if (auto* source = t_time_source) return source->now();
    return std::chrono::steady_clock::now();
}

TimeSource* current_time_source() noexcept { return t_time_source; }

// Keeps the source that was set before, so scopes can nest. They must end in reverse order, on the
// thread that made them.
TimeSourceScope::TimeSourceScope(TimeSource& source) : m_before(std::exchange(t_time_source, &source)) {}

TimeSourceScope::~TimeSourceScope() { t_time_source = m_before; }

Task<AsyncLock::Guard> AsyncLock::lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Parked> parked;
    {
        std::lock_guard lock(m_mutex);
        // Queued waiters go first, so a newcomer cannot overtake them.
        if (!m_locked && m_waiters.empty()) {
            m_locked = true;
            co_return Guard(this);
        }
        parked = std::make_shared<detail::Parked>(ex);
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
        // Tested before the cancellation: a waiter that was handed the lock already owns it, and
        // throwing here would leave it taken with no guard to free it.
        if (parked->woken) co_return Guard(this);  // handed over by unlock()
        if (cancelled) {
            // Without this, unlock() could hand the lock to a waiter that has gone.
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

Task<Notifier::Registration> Notifier::listen() {
    auto ex = co_await asio::this_coro::executor;
    Registration r;
    r.m_owner = this;
    r.m_parked = std::make_shared<detail::Parked>(ex);
    std::lock_guard lock(m_mutex);
    // Queued before the caller gets the registration, so a notification between listen() and
    // wait_until() is not lost. Listen first, then check the condition, then wait.
    m_waiters.push_back(r.m_parked);
    co_return r;
}

void Notifier::notify_all() {
    std::lock_guard lock(m_mutex);
    for (auto& w : m_waiters) detail::wake(w);
    // Each registration is served once; a later notify_all reaches only those who have listened
    // since.
    m_waiters.clear();
}

Notifier::Registration::~Registration() {
    if (!m_owner || !m_parked) return;
    std::lock_guard lock(m_owner->m_mutex);
    // After a notification the entry is already gone and this erases nothing.
    std::erase(m_owner->m_waiters, m_parked);
}

Task<bool> Notifier::Registration::wait_until(Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(m_owner->m_mutex);
            // Checked before the deadline, so a wake-up that arrives just as time runs out still
            // gives true. With a past deadline the call only polls.
            if (m_parked->woken) co_return true;
        }
        if (Clock::now() >= deadline) co_return false;
        co_await detail::stop_if_cancelled();
        std::error_code ec;  // woken, expired or cancelled: the state tells which
        co_await detail::arm(m_parked, deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void Latch::set() {
    std::lock_guard lock(m_mutex);
    m_set = true;
    for (auto& w : m_waiters) detail::wake(w);
    m_waiters.clear();
    // Posted, not called, so a callback runs outside the mutex and may use this latch without a
    // deadlock. The list is cleared so that a second set() does not run it again.
    for (auto& [ex, fn] : m_callbacks) asio::post(ex, std::move(fn));
    m_callbacks.clear();
}

void Latch::on_set(asio::any_io_executor ex, std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    // The check shares the mutex with set(), so a callback is either posted here or found by
    // set(), and cannot fall between the two.
    if (m_set) asio::post(ex, std::move(fn));
    else m_callbacks.emplace_back(std::move(ex), std::move(fn));
}

bool Latch::is_set() const {
    std::lock_guard lock(m_mutex);
    return m_set;
}

Task<bool> Latch::wait_until(Clock::time_point deadline) {
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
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

namespace {

// Under a time source: waits until its time reaches `deadline`, giving way once when it has already.
Task<void> sleep_by_source(Clock::time_point deadline) {
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
    if (Clock::now() >= deadline) {
        // A plain return would let a loop of sleeps that are already due keep other work on the
        // executor waiting.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return;
    }
    while (Clock::now() < deadline) {
        co_await detail::stop_if_cancelled();
        std::error_code ec;  // the source's wake-up or a cancellation: the state tells which
        co_await detail::arm(parked, deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Checked again after the wait, because the loop may end here and a cancellation would
        // then go unnoticed.
        co_await detail::stop_if_cancelled();
    }
}

}  // namespace

Task<void> sleep_for(Clock::duration d) {
    if (current_time_source()) {
        co_await sleep_by_source(Clock::now() + d);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The error is not redirected here, so a cancelled sleep leaves as an exception.
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
    if (current_time_source()) {
        co_await sleep_by_source(deadline);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> Ticker::tick() {
    auto const now = Clock::now();
    auto const due = m_next ? *m_next : now;
    // The next tick is counted from the due time, not from now, so slow work causes no drift. With
    // a period of 10 and a first tick at 0, a caller that returns at 35 gets the ticks for 10, 20
    // and 30 at once and then waits for 40.
    m_next = due + m_period;
    // Always wait on the timer, also for a tick that is due already: the task gives way once per tick.
    co_await sleep_until(due);
}

}  // namespace palvenor::agent
