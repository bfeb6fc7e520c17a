/*
 * Runs coroutines nobody awaits, logs those that fail, and lets a group of them be stopped
 * together. A group registers a task before spawning it, and the task's end handler removes it
 * again. Handlers share the group's state by pointer, so they can run after the group is gone.
 * Ending refuses new tasks, signals the running ones, and sets `idle` when none is left.
 */
#include "helper/agent-host/src/base/background.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"

namespace palvenor::agent {

void log_background_end(std::string_view name, std::exception_ptr const& error) {
    if (!error) return;
    std::string what;
    try {
        std::rethrow_exception(error);
    } catch (std::system_error const& e) {
        // A stopped task ends with a cancellation error, which is no failure and stays out of the
        // log.
        if (is_cancellation(e.code())) return;
        what = e.what();
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of an unknown type";
    }
    host_log(fmt::format("agent host: background task {} failed: {}", name, what));
}

void start_detached(asio::any_io_executor const& ex, std::string_view name, Task<void> task,
                    BackgroundOptions options) {
    // Copies the name, since the caller's view may be gone when the task ends.
    auto on_end = [name = std::string(name), ended = std::move(options.ended)](std::exception_ptr error) {
        log_background_end(name, error);
        if (ended) ended();
    };
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(options.stop, std::move(on_end)));
}

BackgroundGroup::BackgroundGroup() : m_state(std::make_shared<State>()) {}

bool BackgroundGroup::start(asio::any_io_executor const& ex, std::string_view name, Task<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t key = 0;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->ended) return false;
        key = m_state->next++;
        m_state->running.emplace(key, Member{ex, signal});
    }
    // The signal lives as long as the task's end handler, which its slot is bound to.
    auto ended = [state = m_state, key, signal] {
        std::lock_guard lock(state->mutex);
        state->running.erase(key);
        // With two tasks left at the end, the first handler leaves one and the second sets `idle`.
        if (state->ended && state->running.empty()) state->idle.set();
    };
    start_detached(ex, name, std::move(task), {.stop = signal->slot(), .ended = std::move(ended)});
    return true;
}

void BackgroundGroup::end() {
    std::vector<Member> members;
    {
        std::lock_guard lock(m_state->mutex);
        // Only the first call collects members, so repeated calls signal nobody twice. The signals
        // go out after the lock is released, because end handlers take the same mutex.
        if (!std::exchange(m_state->ended, true)) {
            for (auto const& [key, member] : m_state->running) members.push_back(member);
        }
        if (m_state->running.empty()) m_state->idle.set();
    }
    // A task on the caller's executor is cancelled before anything else of it runs.
    for (auto& member : members)
        asio::dispatch(member.executor, [signal = member.signal] { signal->emit(asio::cancellation_type::terminal); });
}

Task<bool> BackgroundGroup::end(Clock::time_point deadline) {
    // Runs only once the returned task is awaited. False means tasks were still running at the
    // deadline.
    end();
    co_return co_await m_state->idle.wait_until(deadline);
}

bool BackgroundGroup::ended() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->ended;
}

std::size_t BackgroundGroup::running() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running.size();
}

}  // namespace palvenor::agent
