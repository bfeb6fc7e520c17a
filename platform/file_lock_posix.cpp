/*
 * Exclusive flock locks on a file or a folder, each held through an open descriptor that a
 * FileLock owns. on_file opens or creates the file, waits in lock_fd, then asks names_file whether
 * the path still leads to the locked inode and starts over if not. That check is needed because
 * remove_and_release unlinks the file while others may already wait on its old inode. The lock
 * lasts until the descriptor is closed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"

namespace palvenor::platform {

namespace {

// Takes over `fd`: on failure it is closed here, so the caller must not close it again. The lock
// is polled about once a millisecond because flock takes no time limit; even a limit of 0 gets one
// attempt.
std::expected<int, Error> lock_fd(int fd, std::filesystem::path const& path, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int const e = errno;
        if (e != EWOULDBLOCK && e != EINTR) {
            ::close(fd);
            return fail(fmt::format("could not lock {}: {}", path.string(), os_error_text(e)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return fail(FileLockFailure::busy, fmt::format("could not lock {}: {}", path.string(), os_error_text(EWOULDBLOCK)));
        }
        ::usleep(1000);
    }
    return fd;
}

// Whether `path` still names the file open as `fd` (false when it is gone or another file).
bool names_file(std::filesystem::path const& path, int fd) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return true;  // nothing to compare: taken as it is
    // lstat rather than stat: a link now standing at the path has an inode of its own, so it
    // counts as another file.
    return ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<FileLock, Error> FileLock::on_file(std::filesystem::path const& path, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail(fmt::format("could not lock {}: {}", path.string(), os_error_text(errno)));
        auto const now = std::chrono::steady_clock::now();
        // One deadline covers all rounds: of 500 ms with 200 spent, lock_fd gets 300. A spent
        // budget becomes 0, not a negative limit.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        fd = TRY(lock_fd(fd, path, std::max(left, std::chrono::milliseconds(0))));
        // Its holder removed the file before letting it go: the lock keeps no one else out.
        if (names_file(path, fd)) return FileLock(fd);
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(FileLockFailure::busy, fmt::format("could not lock {}: {}", path.string(), os_error_text(EWOULDBLOCK)));
    }
}

void FileLock::remove_and_release(std::filesystem::path const& path) {
    if (m_fd < 0) return;
    // Unlinked before the close, while the lock still keeps others off this inode; a waiter that
    // gets it next finds names_file false and opens anew.
    if (names_file(path, m_fd)) (void)::unlink(path.c_str());
    ::close(std::exchange(m_fd, -1));
}

std::expected<FileLock, Error> FileLock::on_folder(std::filesystem::path const& path, std::chrono::milliseconds limit) {
    auto const shown = path.empty() ? std::filesystem::path(".") : path;
    int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("could not lock {}: {}", shown.string(), os_error_text(errno)));
    return FileLock(TRY(lock_fd(fd, shown, limit)));
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor releases the lock
}

}  // namespace palvenor::platform
