#pragma once
// An exclusive advisory lock (flock) on a lock file or a folder, held for a scope. It keeps out other
// holders in this process and in other processes alike; it goes with the process that held it, so a
// process killed while holding one leaves nothing held.
#include <chrono>
#include <expected>
#include <filesystem>

#include "platform/error.h"

namespace palvenor::platform {

// The kind of a lock's failure that a caller tells apart: another holder kept it for the whole wait.
enum class FileLockFailure : int { busy = 1 };

class FileLock {
public:
    // Opens (creating it, 0600, when missing) the lock file `path` and waits at most `limit` for it.
    // The folder is not created. A lock that came on a file its holder removed meanwhile is not held:
    // the file at `path` is opened anew. Errors: "could not lock {path}: {os error}", of the kind
    // `FileLockFailure::busy` when another holder kept it.
    static std::expected<FileLock, Error> on_file(std::filesystem::path const& path, std::chrono::milliseconds limit);
    // The same on an existing folder.
    static std::expected<FileLock, Error> on_folder(std::filesystem::path const& path, std::chrono::milliseconds limit);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;
    ~FileLock();

    // Removes the lock file `path` (the one this lock holds, when it is still there) while holding it,
    // then lets the lock go; a waiter for it then locks a new file. Failures are ignored.
    void remove_and_release(std::filesystem::path const& path);

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace palvenor::platform
