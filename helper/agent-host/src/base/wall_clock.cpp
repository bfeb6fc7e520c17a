/*
 * Asks the calling thread's time source first and the system clock only without one.
 */
#include "helper/agent-host/src/base/wall_clock.h"

#include <chrono>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

std::int64_t now_ms() {
    if (auto* source = current_time_source()) return source->wall_ms();
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 0;
    // 1,234,567,890 ns gives 1 * 1000 + 234 = 1234; the rest is dropped.
    return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

}  // namespace palvenor::agent
