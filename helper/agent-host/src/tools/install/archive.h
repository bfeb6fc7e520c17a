#pragma once
// The pieces every download-and-unpack install of tool setup is made of: a download streamed into a
// ".part" file and checked against the SHA-256 it must have while it streams, a short text fetched
// whole (a checksum list), the unpacking of a tar.xz or zip archive into a folder that nothing in the
// archive can leave, and the lock that keeps two installs of one folder apart.
//
// The downloads and the unpacking block: callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/tools/events.h"
#include "platform/file_lock.h"
#include "platform/staging_file.h"

namespace palvenor::agent {

inline constexpr std::string_view kDownloadUserAgent = "palvenor-desktop/0.1.0";

// What an install runs with: the blocking pool of the agent state that runs it, and the limits.
struct InstallWork {
    asio::thread_pool* pool = nullptr;
    ToolSetupLimits limits;
};

struct ArchiveDownload {
    std::string url;
    std::filesystem::path file;   // the ".part" file, created afresh
    std::string label;            // what is fetched, in texts: "Node.js runtime"
    std::string sha256;           // what it must hash to, 64 lower-case hexadecimal digits
    // The bytes written so far: at most once a progress period while they arrive, once more at the end.
    std::function<void(std::uint64_t)> on_progress;
};

// A finished, checked download. The file goes when this goes.
struct DownloadedArchive {
    platform::StagingFile file;
    std::uint64_t bytes = 0;
};

// Only an answer of status 2xx counts; a silent server fails after the no-data limit, a slow one
// after the whole-download limit. Failures: "could not download the {label}: {cause}", "could not
// write the {label} archive: {}", "the {label} download broke off: {}", "the {label} download was
// empty", "the {label} download does not match its published checksum"; the ".part" file is removed.
std::expected<DownloadedArchive, Error> download_archive(ArchiveDownload const& download,
                                                         ToolSetupLimits const& limits);

// A short text fetched whole (at most `cap` bytes), 2xx only: "could not download the {label}: {}".
std::expected<std::string, Error> fetch_text(std::string const& url, std::string_view label, std::size_t cap,
                                             ToolSetupLimits const& limits);

// Unpacks a tar.xz or zip archive into `destination` (made with its parents), names as the archive
// has them, folders of names ending in "/" or "\" included. Nothing lands outside: an entry whose
// name leaves the folder, a link that leads out of it, or a write through a link refuses the whole
// archive. Devices, pipes and sockets are skipped, and so is a zip entry whose stored name holds a
// NUL; set-id bits and owners are dropped; the executable bit is kept. Failures are the system's or
// the archive reader's texts, or "the archive holds an entry outside its folder: {name}", "the
// archive holds a link that leads outside its folder: {name}", "the archive writes through a link:
// {name}".
std::expected<void, Error> unpack_archive(std::filesystem::path const& archive,
                                          std::filesystem::path const& destination);

// Writes an install marker (created or replaced) through a temporary file renamed over it, so that it
// is there whole or not at all. Error: "could not write {path}: {os error}".
std::expected<void, Error> write_marker(std::filesystem::path const& path, std::string_view text);

// Removes `path` with everything inside; a link is removed, never followed. Errors are ignored.
void remove_tree(std::filesystem::path const& path);
// Removes every folder in `parent` (not a link, not a file) that `remove` accepts.
void remove_folders_in(std::filesystem::path const& parent, std::function<bool(std::string const& name)> const& remove);

// Holds one install folder: against this process's other installs of it (waited for without holding
// a thread) and against other processes' (the lock file, waited for on the blocking pool). An install
// that comes to something `keep`s what it made; one let go without that (it failed) takes its traces
// away: the lock file, removed while still held (a waiter for it then locks a new one), and the
// folders made for the lock file, when they are empty.
class InstallLock {
public:
    InstallLock() = default;
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(InstallLock const&) = delete;
    InstallLock& operator=(InstallLock const&) = delete;
    ~InstallLock();

    // Lets the lock go, the lock file and the folders staying.
    void keep();

private:
    friend Task<std::expected<InstallLock, Error>> lock_install(asio::thread_pool&, std::filesystem::path,
                                                                Clock::duration);
    void let_go();

    AsyncLock::Guard m_process;
    std::optional<platform::FileLock> m_file;
    std::filesystem::path m_lock_file;
    std::vector<std::filesystem::path> m_made;  // the folders made for the lock file, the innermost first
};
// Makes the lock file's folder with its parents when missing. Errors: the system's text when the
// folder cannot be made, "could not lock {path}: {os error}".
Task<std::expected<InstallLock, Error>> lock_install(asio::thread_pool& pool, std::filesystem::path lock_file,
                                                     Clock::duration wait);

}  // namespace palvenor::agent
