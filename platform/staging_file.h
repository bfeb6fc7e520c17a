#pragma once
// A file that one writer builds up under a fixed name before it is moved into its final place (a
// download that is checked before it replaces a program, say). Whatever stands at the name first is
// removed, never followed (a planted link, or a file left by a writer that is gone); the file is then
// created exclusively without following links, 0600, and held under an exclusive lock until it is
// closed, so neither a second writer nor a clean-up takes a file that is still being written.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace palvenor::platform {

class StagingFile {
public:
    // Errors are the system's message for the failing call (os_error_text); a name held by another
    // writer gives the message of EBUSY.
    static std::expected<StagingFile, Error> create(std::filesystem::path path);

    StagingFile(StagingFile&& other) noexcept;
    StagingFile& operator=(StagingFile&& other) noexcept;
    StagingFile(StagingFile const&) = delete;
    StagingFile& operator=(StagingFile const&) = delete;
    // Removes the file, unless it was kept.
    ~StagingFile();

    std::filesystem::path const& path() const { return m_path; }
    std::expected<void, Error> write(std::string_view bytes);
    std::expected<void, Error> set_permissions(std::filesystem::perms perms);
    // Flushes the file's data to the disk.
    std::expected<void, Error> sync();
    // Whether the name still leads to this file (nobody removed or replaced it).
    bool still_named() const;
    // Closes the file and leaves it where it is now (after it was renamed into place, say).
    void keep();
    // Removes the file from its name (when the name still leads to it) and closes it.
    void discard();

private:
    StagingFile(std::filesystem::path path, int fd, dev_t dev, ino_t ino);
    void close_fd();

    std::filesystem::path m_path;
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Removes what a writer that is gone left at `path`: a link, or a regular file nobody holds. A file
// still being written, and anything else (a folder), stays. Failures are ignored.
void remove_abandoned_staging_file(std::filesystem::path const& path);

}  // namespace palvenor::platform
