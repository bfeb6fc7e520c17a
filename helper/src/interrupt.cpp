/*
 * Turns a console interrupt into an orderly end of the process, on a thread that
 * install_interrupt_handler starts, and passes the exit code of the service's run on as a message
 * once that run returns.
 */
#include "helper/src/interrupt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "helper/src/agents.h"
#include "helper/src/home.h"
#include "helper/src/live_status.h"
#include "helper/src/run_command.h"
#include "helper/src/scripts.h"
#include "platform/signals.h"

namespace palvenor::helper {

void interrupt_handler(std::filesystem::path const& home) {
    kill_running_actions();
    mark_all_stopped(home);
    release_agent_locks();
    // _Exit runs no destructors or atexit handlers, so whatever must be undone has to come before
    // it.
    std::_Exit(kInterruptedExitCode);
}

std::expected<void, Error> install_interrupt_handler(std::filesystem::path const& home) {
    static std::once_flag once;
    std::expected<void, Error> result;
    // Later calls skip this block and return the default result, a success, whatever the first
    // call answered.
    std::call_once(once, [&] {
        result = platform::start_interrupt_thread([home] { interrupt_handler(home); },
                                                  [] { std::fputs("Critical system error while waiting for Ctrl-C\n", stderr); });
    });
    return result;
}

void service_worker(Sender<ServiceEvent> events) {
    auto const code = run_command(helper_home(), std::nullopt);
    events.send(ServiceEvent{ServiceEvent::Kind::Finished, code});
    events.reset();
}

}  // namespace palvenor::helper
