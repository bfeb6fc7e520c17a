#pragma once
// One kept answer of a tool check, behind a mutex of its own that is held only to read or to write
// it, never while the answer is computed: two callers that miss together both compute, and the later
// store wins.
#include <chrono>
#include <mutex>
#include <optional>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

template <class T>
class KeptAnswer {
public:
    // The kept answer while its age in whole seconds is below `life(answer)`, else `compute()`, kept
    // with the instant it was finished.
    template <class Now, class Compute, class Life>
    T get_or(Now const& now, Compute compute, Life life) {
        {
            std::lock_guard lock(m_mutex);
            if (m_answer && std::chrono::floor<std::chrono::seconds>(now() - m_at) < life(*m_answer)) return *m_answer;
        }
        T answer = compute();
        auto const at = now();
        std::lock_guard lock(m_mutex);
        m_answer = answer;
        m_at = at;
        return answer;
    }
    void forget() {
        std::lock_guard lock(m_mutex);
        m_answer.reset();
    }

private:
    std::mutex m_mutex;
    std::optional<T> m_answer;
    Clock::time_point m_at{};
};

}  // namespace palvenor::agent
