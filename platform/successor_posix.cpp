#include "platform/successor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/files.h"

extern char** environ;

namespace palvenor::platform {

namespace {

std::int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// In the grandchild: only async-signal-safe calls. Waits until every writer of `fd` is gone (this
// process's end) or the time is up, then becomes the successor.
[[noreturn]] void wait_and_exec(int fd, char* const* argv, std::int64_t wait_ms) {
    std::int64_t const deadline = now_ms() + wait_ms;
    for (;;) {
        std::int64_t const left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char byte;
        ssize_t const n = ::read(fd, &byte, 1);
        if (n == 0) break;                    // end of file: the last writer is gone
        if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    }
    ::close(fd);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
}

}  // namespace

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            words.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (!words.empty()) words.erase(words.begin());
    return words;
}

std::expected<void, Error> start_after_exit(std::vector<std::string> const& argv, std::chrono::milliseconds wait) {
    if (argv.empty()) return fail("no program to start");
    if (::access(argv[0].c_str(), X_OK) != 0) return fail(fmt::format("{}: {}", argv[0], os_error_text(errno)));

    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    pid_t const pid = ::fork();
    if (pid < 0) {
        int const e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(os_error_text(e));
    }
    if (pid == 0) {
        ::setsid();
        pid_t const grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // Keep only the standard streams and the read end (as fd 3, closed again at exec).
        if (fds[0] != 3) {
            ::dup2(fds[0], 3);
        }
        ::close_range(4, ~0U, 0);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        wait_and_exec(3, args.data(), wait.count());
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end stays open until this process ends: its closing is the successor's signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(fds[1]);
        return fail("could not start a process for it");
    }
    return {};
}

}  // namespace palvenor::platform
