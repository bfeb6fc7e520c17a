#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace palvenor::platform {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe from the handlers to the interrupt thread: each interrupt writes one byte. The process
// that took the interrupts: a child forked from it that has not started its program yet does not
// write to its parent's pipe.
int g_wake_read = -1;
std::atomic<int> g_wake_write{-1};
std::atomic<pid_t> g_taker{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free, "the handler reads them");

// Runs on whatever thread the signal interrupted: async-signal-safe calls only. The write end does
// not block, so a full pipe (interrupts nobody waits for yet) drops the byte, never the thread.
void note_interrupt(int sig) {
    int const saved = errno;
    if (::getpid() != g_taker.load(std::memory_order_relaxed)) {   // a forked child: the default action
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        errno = saved;
        return;
    }
    char const byte = 1;
    [[maybe_unused]] auto const written = ::write(g_wake_write.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

std::expected<void, Error> take_interrupts_once() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)
        return fail(fmt::format("could not make the interrupt pipe: {}", std::strerror(errno)));
    g_wake_read = fds[0];
    g_wake_write.store(fds[1]);
    g_taker.store(::getpid());

    struct sigaction action {};
    action.sa_handler = note_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t taken;
    sigemptyset(&taken);
    for (int const sig : kInterruptSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0)
            return fail(fmt::format("could not read the action of SIG{}: {}", sigabbrev_np(sig), std::strerror(errno)));
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;  // ignored at the start
        if (::sigaction(sig, &action, nullptr) != 0)
            return fail(fmt::format("could not take SIG{}: {}", sigabbrev_np(sig), std::strerror(errno)));
        sigaddset(&taken, sig);
    }
    if (int const rc = ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr); rc != 0)
        return fail(fmt::format("could not unblock the interrupt signals: {}", std::strerror(rc)));
    return {};
}

}  // namespace

std::expected<void, Error> take_interrupts() {
    static std::once_flag once;
    static std::expected<void, Error> taken;
    std::call_once(once, [] { taken = take_interrupts_once(); });
    return taken;
}

std::expected<void, Error> start_interrupt_thread(std::function<void()> on_interrupt,
                                                  std::function<void()> on_wait_failed) {
    TRY_VOID(take_interrupts());
    try {
        // Left to itself on purpose: the reader waits for the process's whole life (the handlers only
        // write to its pipe, and the pipe is never closed), so no owner could end and join it.
        std::thread([fd = g_wake_read, on_interrupt = std::move(on_interrupt), on_wait_failed = std::move(on_wait_failed)] {
            for (;;) {
                char byte = 0;
                auto const n = ::read(fd, &byte, 1);
                if (n == 1) break;
                if (n < 0 && errno == EINTR) continue;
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
