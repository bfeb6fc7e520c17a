#pragma once
// The tray app's async runtime: one thread runs an io_context for the page's async commands; their
// blocking steps run on a pool that grows by a thread whenever every thread is busy, so a dialog left
// open or a long tool link holds up no other job.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::tray {

template <class T = void>
using Task = agent::Task<T>;

class Runtime {
public:
    Runtime();
    // Lets the queued blocking jobs finish, then stops the io_context and joins every thread.
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::io_context& io() { return m_io; }
    // Runs `job` on an idle pool thread, or on a new one when none is idle.
    void post_blocking(std::move_only_function<void()> job);

private:
    void pool_worker();

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_io_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    std::vector<std::thread> m_pool;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

// Runs blocking `work` on the runtime's pool and resumes the caller on its executor with the result; an
// exception out of `work` is thrown to the caller.
template <class F>
auto run_blocking(Runtime& runtime, F work) -> Task<decltype(work())> {
    return agent::run_blocking_via([&runtime](auto job) { runtime.post_blocking(std::move(job)); },
                                   std::move(work));
}

// The text of a command's background work that ended with an exception.
std::string background_stop_text(std::exception_ptr const& error);

}  // namespace palvenor::tray
