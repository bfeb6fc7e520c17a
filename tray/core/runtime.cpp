/*
 * Runs one io_context thread and a pool of blocking workers that grows on demand. Jobs pass
 * through a queue guarded by m_lock, as are the idle count and the stop flag.
 */
#include "tray/core/runtime.h"

#include <exception>

#include <fmt/format.h>

namespace palvenor::tray {

Runtime::Runtime() : m_work(asio::make_work_guard(m_io)) {
    m_io_thread = std::thread([this] { m_io.run(); });
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    // m_stopping is set by now, so no new thread joins m_pool while it is walked.
    for (auto& t : m_pool) t.join();
    m_work.reset();
    m_io.stop();
    m_io_thread.join();
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
    std::lock_guard lock(m_lock);
    // A runtime that is stopping takes no new work: the job is dropped and its caller never resumes.
    if (m_stopping) return;
    m_jobs.push_back(std::move(job));
    // m_idle still counts a worker that was notified but has not woken: with one idle and two jobs
    // queued, 2 > 1 starts a thread.
    if (m_jobs.size() > m_idle)
        m_pool.emplace_back([this] { pool_worker(); });
    else
        m_wake.notify_one();
}

void Runtime::pool_worker() {
    std::unique_lock lock(m_lock);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        // Stopping ends a worker only once the queue is empty.
        if (m_jobs.empty()) return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

std::string background_stop_text(std::exception_ptr const& error) {
    std::string what = "an unknown failure";
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
    }
    return fmt::format("The background work stopped: {}", what);
}

}  // namespace palvenor::tray
