#pragma once
// How a helper process ends: the console interrupt handler of a `run` process, and the message the
// service's worker sends its main thread.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>

#include "platform/error.h"

namespace palvenor::helper {

inline constexpr int kInterruptedExitCode = 130;

// Stops the process's jobs (stop_jobs: no new claim or action, the running actions killed, each
// claimed job's finish tried), marks this process's status files "stopped", releases its agent locks
// and ends the process with 130. Nothing is logged.
[[noreturn]] void interrupt_handler(std::filesystem::path const& home, std::function<void()> const& kill_running_actions);

// Runs interrupt_handler(home) on a thread of its own at the first console interrupt (SIGINT,
// SIGTERM, SIGHUP), also one taken since the process took them (platform::take_interrupts). Once per
// process; later calls do nothing.
std::expected<void, Error> install_interrupt_handler(std::filesystem::path const& home,
                                                    std::function<void()> kill_running_actions);

// For a command that ends itself on a console interrupt: from this call on, the first interrupt that
// reaches the handler installed above only raises `flag`, and the process goes on. The flag must live
// until take_back_interrupts.
void divert_interrupts(std::atomic<bool>& flag);
// Hands the interrupts back to the handler. Answers whether one was diverted meanwhile (the flag is
// then raised, or about to be): the command then ends on it, since no later interrupt reaches anyone.
bool take_back_interrupts();

// One message to the service's main thread.
struct ServiceEvent {
    enum class Kind { Stop, Finished };
    Kind kind = Kind::Stop;
    int code = 0;   // Finished: the exit code of the run
};

}  // namespace palvenor::helper
