/*
 * Starts a coroutine detached and keeps a shared state with it: abort posts a terminal
 * cancellation to the task's executor, and the end callback sets the flag that abort and finished
 * read.
 */
#include "helper/agent-host/src/host/host_task.h"

#include <asio/post.hpp>

#include "helper/agent-host/src/base/background.h"

namespace palvenor::agent {

HostTask& HostTask::operator=(HostTask&& other) noexcept {
    if (this != &other) {
        abort();
        m_state = std::move(other.m_state);
    }
    return *this;
}

HostTask HostTask::spawn(asio::any_io_executor ex, Task<void> task, std::string_view name) {
    HostTask out;
    out.m_state = std::make_shared<State>();
    out.m_state->executor = ex;
    auto state = out.m_state;
    start_detached(ex, name, std::move(task),
                   {.stop = state->signal.slot(), .ended = [state] { state->done = true; }});
    return out;
}

void HostTask::abort() {
    if (!m_state || m_state->done) return;
    // The job holds its own reference to the state, so the handle may be gone when it runs. The
    // flag is tested again because the task may end before then.
    asio::post(m_state->executor, [s = m_state] {
        if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool HostTask::finished() const { return !m_state || m_state->done; }

}  // namespace palvenor::agent
