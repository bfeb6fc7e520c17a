#pragma once
// How a helper process ends: the console interrupt handler of a `run` process, and the message the
// service's worker sends its main thread.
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

// One message to the service's main thread.
struct ServiceEvent {
    enum class Kind { Stop, Finished };
    Kind kind = Kind::Stop;
    int code = 0;   // Finished: the exit code of the run
};

}  // namespace palvenor::helper
