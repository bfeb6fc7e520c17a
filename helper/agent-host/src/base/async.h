#pragma once
// The agent host's asynchronous runtime: the small pieces standalone Asio lacks (a first-come-first-
// served await-able lock, an unbounded channel, a notifier that wakes every present waiter, a one-shot
// latch, blocking work on a pool, periodic ticks).
//
// Threading: every agent host runs one io_context. A coroutine that waits on one of these pieces must
// run on a single-threaded executor or a strand (the io_context of an agent host is run by one thread).
// Signalling (unlock, send, notify, set) is safe from any thread: the wake-up is posted to the waiter's
// executor. Every wait that can be cancelled (awaitable operators, cancellation slots) ends early and
// leaves nothing behind.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/json.h"

namespace palvenor::agent {

template <class T = void>
using Task = asio::awaitable<T>;

// The host's monotonic clock: the system's steady clock, unless a time source was installed on the
// calling thread (see TimeSource). Its time points are the steady clock's.
struct Clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Whether an error says that the work was stopped: ours (operation_canceled) or the runtime's own
// operation_aborted, whose category does not count it as operation_canceled.
inline bool is_cancellation(std::error_code const& ec) {
    return ec == std::errc::operation_canceled || ec == asio::error::operation_aborted;
}

namespace detail {

// One suspended coroutine. Its timer doubles as the wake-up: a waker sets `woken` under the owner's
// mutex and cancels the timer on the waiter's executor.
struct Parked {
    explicit Parked(asio::any_io_executor ex) : timer(std::move(ex), Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;      // guarded by the owning primitive's mutex
    std::uint64_t arms = 0;  // how often it was armed: a time source's wake-up names the arming it ends
};

}  // namespace detail

// A clock that stands in for the system's on the thread that installs it, for code that runs on one
// thread under a clock of its own making (a simulation runs several hosts that way, each second of
// theirs taking no time). While it is installed, `Clock::now()` and the wall clock read it, and every
// wait of this file ends at its deadline only when the source says so: the source is asked to cancel
// the parked waiter's timer on its executor once its time reaches the deadline. Waits that are
// woken otherwise (an unlock, a send, a set) go as they always do.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Clock::time_point now() = 0;
    // Unix milliseconds.
    virtual std::int64_t wall_ms() = 0;
    // Cancels `parked`'s timer once the time reaches `deadline`, unless it was armed again (its
    // `arms` differs from `arms`) or is gone by then.
    virtual void wake_at(Clock::time_point deadline, std::weak_ptr<detail::Parked> parked, std::uint64_t arms) = 0;
    // A number that grows by one at each call, for ids that must not depend on the system (a run under
    // the same source makes the same ids).
    std::uint64_t next_number() { return m_numbers++; }

private:
    std::uint64_t m_numbers = 0;
};

// The time source of the calling thread; none when the system's clocks hold.
TimeSource* current_time_source() noexcept;

// Installs a time source on the calling thread for as long as it lives (the one before comes back).
class TimeSourceScope {
public:
    explicit TimeSourceScope(TimeSource& source);
    ~TimeSourceScope();
    TimeSourceScope(TimeSourceScope const&) = delete;
    TimeSourceScope& operator=(TimeSourceScope const&) = delete;

private:
    TimeSource* m_before;
};

namespace detail {

// Marks `p` woken (caller holds the owner's mutex) and posts the wake-up.
inline void wake(std::shared_ptr<Parked> const& p) {
    p->woken = true;
    asio::post(p->timer.get_executor(), [p] { p->timer.cancel(); });
}

// Sets the timer to end at `deadline` (with a time source: when the source says so) and hands it to
// the waiter, whose wait ends when woken, at the deadline, or on cancellation of the calling coroutine.
inline asio::steady_timer& arm(std::shared_ptr<Parked> const& p, Clock::time_point deadline) {
    ++p->arms;
    if (auto* source = current_time_source()) {
        p->timer.expires_at(Clock::time_point::max());
        if (deadline != Clock::time_point::max()) source->wake_at(deadline, p, p->arms);
    } else {
        p->timer.expires_at(deadline);
    }
    return p->timer;
}

[[noreturn]] inline void throw_cancelled() {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

// Throws operation_canceled when the calling coroutine has been asked to stop.
inline Task<void> stop_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

// Removes a waiter from its queue when the wait ends in any way.
template <class Queue>
struct Unqueue {
    std::mutex& mutex;
    Queue& queue;
    std::shared_ptr<Parked> const& parked;
    ~Unqueue() {
        std::lock_guard lock(mutex);
        std::erase(queue, parked);
    }
};

}  // namespace detail

// An await-able lock with one holder at a time, granted in the order asked.
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : m_lock(lock) {}
        Guard(Guard&& o) noexcept : m_lock(std::exchange(o.m_lock, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_lock = std::exchange(o.m_lock, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* l = std::exchange(m_lock, nullptr)) l->unlock();
        }

    private:
        AsyncLock* m_lock = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(AsyncLock const&) = delete;
    AsyncLock& operator=(AsyncLock const&) = delete;

    // Waits for the lock. A cancelled waiter leaves the queue and throws operation_canceled.
    Task<Guard> lock();
    // Takes the lock only when it is free and nobody waits.
    std::optional<Guard> try_lock();

private:
    void unlock();
    std::mutex m_mutex;
    bool m_locked = false;
    std::deque<std::shared_ptr<detail::Parked>> m_waiters;
};

// An unbounded channel: any number of senders, one receiver (more are allowed and served in order).
// The channel ends for the receiver when every sender is gone (or close() was called) and the queue is
// empty; sends after the receiver is gone are dropped and report false.
template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        std::deque<std::shared_ptr<detail::Parked>> waiters;
        bool closed = false;          // no more items will come
        bool receiver_gone = false;   // nobody will take them
        void close_locked() {
            closed = true;
            for (auto& w : waiters) detail::wake(w);
            waiters.clear();
        }
    };
    // Shared by every copy of a Sender; its end is the end of all senders.
    struct SenderLife {
        std::shared_ptr<State> state;
        explicit SenderLife(std::shared_ptr<State> s) : state(std::move(s)) {}
        SenderLife(SenderLife const&) = delete;
        SenderLife& operator=(SenderLife const&) = delete;
        ~SenderLife() {
            std::lock_guard lock(state->mutex);
            state->close_locked();
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        // Queues `item`; false (the item dropped) when the receiver is gone or the channel closed.
        bool send(T item) const {
            if (!m_life) return false;
            auto& s = *m_life->state;
            std::lock_guard lock(s.mutex);
            if (s.closed || s.receiver_gone) return false;
            s.items.push_back(std::move(item));
            if (!s.waiters.empty()) {
                detail::wake(s.waiters.front());
                s.waiters.pop_front();
            }
            return true;
        }
        bool receiver_alive() const {
            if (!m_life) return false;
            std::lock_guard lock(m_life->state->mutex);
            return !m_life->state->receiver_gone && !m_life->state->closed;
        }
        explicit operator bool() const { return m_life != nullptr; }

    private:
        friend class Channel;
        std::shared_ptr<SenderLife> m_life;
    };

    // The outcome of a receive with a deadline.
    struct Received {
        std::optional<T> item;    // empty: closed, or timed out
        bool timed_out = false;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                drop();
                m_state = std::move(o.m_state);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The next item, or nothing once the channel is closed and empty.
        Task<std::optional<T>> receive() {
            auto r = co_await receive_until(Clock::time_point::max());
            co_return std::move(r.item);
        }
        // The same, giving up at `deadline`. An item that is there at the deadline is still taken.
        Task<Received> receive_until(Clock::time_point deadline) {
            auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
            detail::Unqueue<decltype(m_state->waiters)> unqueue{m_state->mutex, m_state->waiters, parked};
            for (;;) {
                {
                    std::lock_guard lock(m_state->mutex);
                    auto& s = *m_state;
                    std::erase(s.waiters, parked);
                    if (!s.items.empty()) {
                        Received r{std::move(s.items.front()), false};
                        s.items.pop_front();
                        co_return r;
                    }
                    if (s.closed) co_return Received{};
                    if (Clock::now() >= deadline) co_return Received{std::nullopt, true};
                    parked->woken = false;
                    s.waiters.push_back(parked);
                }
                co_await detail::stop_if_cancelled();
                std::error_code ec;  // woken, expired or cancelled: the state tells which
                co_await detail::arm(parked, deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
                // A cancelled receive takes nothing: whoever cancelled it would drop the item. An item
                // that came meanwhile stays queued, and its wake-up passes to the next waiter.
                auto const state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) {
                    {
                        std::lock_guard lock(m_state->mutex);
                        auto& s = *m_state;
                        std::erase(s.waiters, parked);
                        if (parked->woken && !s.items.empty() && !s.waiters.empty()) {
                            detail::wake(s.waiters.front());
                            s.waiters.pop_front();
                        }
                    }
                    detail::throw_cancelled();
                }
            }
        }
        // An item that is already queued, without waiting.
        std::optional<T> try_receive() {
            std::lock_guard lock(m_state->mutex);
            if (m_state->items.empty()) return std::nullopt;
            auto item = std::move(m_state->items.front());
            m_state->items.pop_front();
            return item;
        }
        // Ends the channel from the receiving side; queued items can still be taken.
        void close() {
            std::lock_guard lock(m_state->mutex);
            m_state->close_locked();
        }

    private:
        friend class Channel;
        void drop() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
            m_state->items.clear();
        }
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        Sender tx;
        tx.m_life = std::make_shared<SenderLife>(state);
        Receiver rx;
        rx.m_state = std::move(state);
        return {std::move(tx), std::move(rx)};
    }
};

// Wakes every coroutine that is registered at the moment it is signalled; keeps nothing for later ones.
// A waiter registers (listen) before it tests its condition, so no signal falls between test and wait.
class Notifier {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept = default;
        ~Registration();
        // Waits for a signal given after listen(); true when signalled, false at the deadline.
        Task<bool> wait_until(Clock::time_point deadline);

    private:
        friend class Notifier;
        Notifier* m_owner = nullptr;
        std::shared_ptr<detail::Parked> m_parked;
    };

    Notifier() = default;
    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    Task<Registration> listen();
    void notify_all();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<detail::Parked>> m_waiters;
};

// A one-shot latch: once set it stays set; every waiter, present or later, goes on.
class Latch {
public:
    void set();
    bool is_set() const;
    // True once set; false when the deadline passes first.
    Task<bool> wait_until(Clock::time_point deadline = Clock::time_point::max());
    // Posts `fn` to `ex` once set (at once when it is set already). Unlike a waiter it keeps no work
    // outstanding on `ex` and costs nothing until then; `fn` must find out itself whether what it
    // acts on is still there.
    void on_set(asio::any_io_executor ex, std::function<void()> fn);

private:
    mutable std::mutex m_mutex;
    bool m_set = false;
    std::vector<std::shared_ptr<detail::Parked>> m_waiters;
    std::vector<std::pair<asio::any_io_executor, std::function<void()>>> m_callbacks;
};

// Sleeps for `d` on the current executor; a cancelled sleep throws.
Task<void> sleep_for(Clock::duration d);
// Sleeps until `deadline` on the current executor; a cancelled sleep throws.
Task<void> sleep_until(Clock::time_point deadline);

// Runs blocking `work` through `submit`, which hands the job it is given to another thread, and resumes
// the caller on its own executor with the result. An exception out of `work` is thrown to the caller.
// The work can outlive the caller's frame (a host's stop destroys suspended frames while the pool runs
// on), so it owns what it reads, never pointers into that frame; callers pass it as a named local
// moved into the call (see stop_child).
template <class Submit, class F>
auto run_blocking_via(Submit submit, F work) -> Task<decltype(work())> {
    using R = decltype(work());
    auto latch = std::make_shared<Latch>();
    auto result = std::make_shared<std::optional<R>>();
    auto error = std::make_shared<std::exception_ptr>();
    submit([latch, result, error, work = std::move(work)]() mutable {
        try {
            result->emplace(work());
        } catch (...) {
            *error = std::current_exception();
        }
        latch->set();
    });
    co_await latch->wait_until();
    if (*error) std::rethrow_exception(*error);
    co_return std::move(**result);
}

// Runs blocking `work` on `pool` and resumes the caller on its own executor with the result.
template <class F>
auto run_blocking(asio::thread_pool& pool, F work) -> Task<decltype(work())> {
    return run_blocking_via([&pool](auto job) { asio::post(pool, std::move(job)); }, std::move(work));
}

// The clock of a periodic task: the first tick comes at once, then one per period counted from the
// first. A tick that fell due while the task was busy is delivered as soon as it asks, so late ticks
// are made up one after another. Belongs to one task; a cancelled wait throws.
class Ticker {
public:
    explicit Ticker(Clock::duration period) : m_period(period) {}
    // Waits for the next tick.
    Task<void> tick();
    Clock::duration period() const { return m_period; }

private:
    Clock::duration m_period;
    std::optional<Clock::time_point> m_next;  // none until the first tick
};

}  // namespace palvenor::agent
