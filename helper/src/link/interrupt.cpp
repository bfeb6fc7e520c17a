/*
 * Ends the process on a console interrupt, unless a command has lent its own flag to be raised
 * instead. The command and the handler's thread share one atomic pointer to that flag, and
 * whichever swaps it for null first decides who deals with the interrupt.
 */
#include "helper/src/link/interrupt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "helper/src/agents/lock.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/live_status.h"
#include "helper/src/link/job.h"
#include "platform/signals.h"

namespace palvenor::helper {

namespace {

// The flag of the command that takes the next interrupt itself; none when the handler takes it.
std::atomic<std::atomic<bool>*> g_diverted{nullptr};

}  // namespace

void interrupt_handler(std::filesystem::path const& home, std::function<void()> const& kill_running_actions) {
    // Comes first because jobs may still send their finishes during this call, which _Exit below
    // would cut off.
    stop_jobs(kill_running_actions);
    mark_all_stopped(home);
    stop_agents_supervisors();
    release_agent_locks();
    std::_Exit(kInterruptedExitCode);
}

std::expected<void, Error> install_interrupt_handler(std::filesystem::path const& home,
                                                    std::function<void()> kill_running_actions) {
    static std::once_flag once;
    std::expected<void, Error> result;
    std::call_once(once, [&] {
        result = platform::start_interrupt_thread(
            [home, kill = std::move(kill_running_actions)] {
                // The pointer is emptied before the flag is raised, so take_back_interrupts can
                // answer true while the flag still reads false.
                if (auto* flag = g_diverted.exchange(nullptr)) {
                    flag->store(true);
                    return;
                }
                interrupt_handler(home, kill);
            },
            [] { std::fputs("Critical system error while waiting for Ctrl-C\n", stderr); });
    });
    return result;
}

void divert_interrupts(std::atomic<bool>& flag) { g_diverted.store(&flag); }

// Also true when divert_interrupts was not called before, since the pointer starts as null.
bool take_back_interrupts() { return g_diverted.exchange(nullptr) == nullptr; }

}  // namespace palvenor::helper
