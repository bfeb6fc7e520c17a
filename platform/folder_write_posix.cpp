/*
 * Replaces a file inside a subfolder while working from open folder descriptors rather than full
 * paths. The parent is opened first, the subfolder is made and opened relative to it, and the
 * temporary file and the rename are relative to the subfolder, so renaming a folder meanwhile
 * cannot send the file elsewhere. Errors say whether the folder or the file step failed.
 */
#include "platform/folder_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "platform/files.h"

namespace palvenor::platform {

namespace {

// Closes its descriptor on every way out of the function.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<FolderWriteError> failed(FolderWriteStep step, int errnum) {
    return std::unexpected(FolderWriteError{step, os_error_text(errnum)});
}

}  // namespace

std::expected<void, FolderWriteError> write_in_own_folder(std::filesystem::path const& parent, std::string const& folder,
                                                          std::string const& file, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(FolderWriteError{FolderWriteStep::Folder, ec.message()});
    Fd base{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (base.fd < 0) return failed(FolderWriteStep::Folder, errno);
    // An existing entry is accepted here; the open that follows decides whether it is a real
    // folder.
    if (::mkdirat(base.fd, folder.c_str(), 0755) != 0 && errno != EEXIST) return failed(FolderWriteStep::Folder, errno);
    // A link at the folder's name fails here (ELOOP, or ENOTDIR for a link to a file).
    Fd dir{::openat(base.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) return failed(FolderWriteStep::Folder, errno);

    static std::atomic<unsigned> counter{0};
    std::string const temp = fmt::format(".staging.{}.{}.tmp", ::getpid(), counter++);
    Fd out{::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (out.fd < 0) return failed(FolderWriteStep::File, errno);
    // The error number comes in as an argument, read before unlinkat can change errno.
    auto drop_temp = [&](int errnum) {
        ::unlinkat(dir.fd, temp.c_str(), 0);
        return failed(FolderWriteStep::File, errnum);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return drop_temp(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename gives the data its final name.
    if (::fsync(out.fd) != 0) return drop_temp(errno);
    if (::renameat(dir.fd, temp.c_str(), dir.fd, file.c_str()) != 0) return drop_temp(errno);
    return {};
}

}  // namespace palvenor::platform
