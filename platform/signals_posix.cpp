#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace palvenor::platform {

namespace {
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

std::expected<void, Error> start_interrupt_thread(std::function<void()> on_interrupt,
                                                  std::function<void()> on_wait_failed) {
    sigset_t set = interrupt_signals();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return fail(fmt::format("could not block the interrupt signals: {}", std::strerror(rc)));
    try {
        std::thread([set, on_interrupt = std::move(on_interrupt), on_wait_failed = std::move(on_wait_failed)] {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) {
                if (on_wait_failed) on_wait_failed();
                return;
            }
            if (on_interrupt) on_interrupt();
        }).detach();
    } catch (std::system_error const& e) {
        return fail(fmt::format("could not start the interrupt thread: {}", e.what()));
    }
    return {};
}

}  // namespace palvenor::platform

namespace palvenor::platform {

void ignore_broken_pipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace palvenor::platform
