#pragma once
// A thread that its owner joins once the thread's body has returned, or lets go where a wait could
// hang: a runner still serving when its set goes (its end may wait on a job for as long as the job's
// own limit), a job worker still running its job, a watcher inside one long step. What is let go
// holds its own shares of all it uses and ends by itself.
#include <thread>
#include <utility>

namespace palvenor::helper {

class OwnedThread {
public:
    OwnedThread() = default;
    explicit OwnedThread(std::thread thread) : m_thread(std::move(thread)) {}
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept {
        if (this != &other) {
            let_go();
            m_thread = std::move(other.m_thread);
        }
        return *this;
    }
    ~OwnedThread() { let_go(); }

    // Waits for the thread's end: only for one whose body has returned or is at its last step.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // The one place a thread of the helper is detached, for the owners above.
    void let_go() {
        if (m_thread.joinable()) m_thread.detach();
    }

private:
    std::thread m_thread;
};

}  // namespace palvenor::helper
