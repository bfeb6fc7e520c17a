/*
 * Moves bytes through pipe ends in steps bounded by poll, so the calling thread regains control
 * regularly. The reader does one poll and one read per call and leaves looping to its caller,
 * while the writer loops itself and asks `keep_going` before each step. Neither closes the
 * descriptor.
 */
#include "platform/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace palvenor::platform {

ReadState read_some(int fd, std::chrono::milliseconds limit, std::string& into, std::size_t most) {
    if (fd < 0) return ReadState::End;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r < 0) return errno == EINTR ? ReadState::Nothing : ReadState::End;
    if (r == 0) return ReadState::Nothing;
    char buf[16384];
    // `most` must be above 0: a read of 0 bytes returns 0, which counts as the end.
    ssize_t n = ::read(fd, buf, std::min(most, sizeof buf));
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return ReadState::Data;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadState::Nothing;
    return ReadState::End;
}

bool write_all_to_pipe(int fd, std::string_view bytes, std::function<bool()> const& keep_going) {
    if (fd < 0) return false;
    // A write to a pipe whose reader is gone raises SIGPIPE on this thread: hold it back, and take a
    // pending one away before the mask is restored.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int flags = ::fcntl(fd, F_GETFL);
    // Poll reports room even when less than the rest fits, and a blocking write would then hang
    // beyond the reach of `keep_going`. The flag stays set afterwards.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        if (!keep_going()) {
            ok = false;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) {
            ok = false;
            break;
        }
        // A full pipe or an interrupted poll leads back to `keep_going`, about every 100 ms.
        if (r <= 0) continue;
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ok = false;
            break;
        }
    }
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void close_pipe(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace palvenor::platform
