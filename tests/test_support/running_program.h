#pragma once
// A program started in the background whose standard output and error are read as it runs, so a
// test can wait for a line and then for the program's end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace palvenor::test {

class RunningProgram {
public:
    explicit RunningProgram(platform::ProcessOptions options) {
        options.out = platform::Stdio::Pipe;
        options.err = platform::Stdio::Pipe;
        auto child = platform::spawn(options);
        if (!child) {
            m_output = child.error().text;
            return;
        }
        m_child = std::move(*child);
        m_open = 2;
        m_readers.emplace_back([this, fd = m_child.release_stdout()] { read_all(fd); });
        m_readers.emplace_back([this, fd = m_child.release_stderr()] { read_all(fd); });
    }
    ~RunningProgram() {
        if (!m_child.reaped() && m_child.pid() > 0) m_child.kill_and_reap();
        for (auto& r : m_readers) r.join();
    }

    pid_t pid() const { return m_child.pid(); }
    // Waits until the output holds `text`; false after `limit`.
    bool wait_for_output(std::string const& text, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_output.find(text) != std::string::npos; });
    }
    std::string output() {
        std::lock_guard lock(m_lock);
        return m_output;
    }
    void signal(int sig) { ::kill(m_child.pid(), sig); }
    // The exit status, or none when it still runs after `limit`. Once it has ended, its output is read to
    // the end before this returns (within what is left of `limit`: a process it left may hold the pipes).
    std::optional<platform::ExitStatus> wait(std::chrono::milliseconds limit) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        auto status = m_child.wait_for(limit);
        if (status) {
            std::unique_lock lock(m_lock);
            m_changed.wait_until(lock, deadline, [&] { return m_open == 0; });
        }
        return status;
    }

private:
    void read_all(int fd) {
        char buffer[4096];
        for (;;) {
            auto const n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            {
                std::lock_guard lock(m_lock);
                m_output.append(buffer, static_cast<std::size_t>(n));
            }
            m_changed.notify_all();
        }
        ::close(fd);
        {
            std::lock_guard lock(m_lock);
            --m_open;
        }
        m_changed.notify_all();
    }

    platform::Child m_child;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_output;
    int m_open = 0;   // pipes not yet read to their end
    std::vector<std::thread> m_readers;
};

}  // namespace palvenor::test
