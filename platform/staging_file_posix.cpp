/*
 * Builds a file under an exclusive flock and ties it to its name by device and inode number.
 * create() lets clear_name() empty the name, makes the file, locks it, and checks that the name
 * still leads to the locked inode. From then on the object owns the descriptor, and the lock lasts
 * as long as it is open. An m_fd of -1 marks an object that was kept, discarded or moved from:
 * write, set_permissions and sync then fail with EBADF, and discard() does nothing.
 */
#include "platform/staging_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace palvenor::platform {

namespace {

// Bounds the loops of both clear_name() and create(), so a name that others keep changing gives an
// error, not an endless retry.
constexpr int kCreateAttempts = 4;

std::unexpected<Error> os_failure(int err) { return fail(os_error_text(err)); }

bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes what stands at `path` so that it can be created afresh: a link goes at once, a regular file
// only under its lock. Answers 0, or the error number (EBUSY: another writer holds the file).
int clear_name(std::filesystem::path const& path) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (S_ISLNK(st.st_mode)) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
            return 0;
        }
        // Folders, pipes, sockets and devices are refused, never removed.
        if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        // The name may have changed since lstat: O_NOFOLLOW turns a new link into ELOOP, and
        // O_NONBLOCK keeps a new FIFO from blocking the open. Reading is enough, as flock does not
        // ask for a writable descriptor.
        int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP) continue;  // gone, or replaced by a link: look again
            return errno;
        }
        int err = 0;
        // A flock belongs to the open file, not to the process, so a StagingFile held elsewhere in
        // this same process gives EBUSY too.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            err = errno == EWOULDBLOCK ? EBUSY : errno;
        } else {
            struct stat held {}, now {};
            // Only the file that was locked goes, not one that took its name meanwhile.
            if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && same_file(held, now) &&
                ::unlink(path.c_str()) != 0 && errno != ENOENT)
                err = errno;
        }
        ::close(fd);
        if (err != 0) return err;
        // Success is a name seen to be empty. If the file was swapped before the unlink, or a new
        // one came after it, the next pass starts over.
        struct stat after {};
        if (::lstat(path.c_str(), &after) != 0 && errno == ENOENT) return 0;
    }
    return EEXIST;
}

}  // namespace

std::expected<StagingFile, Error> StagingFile::create(std::filesystem::path path) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (int err = clear_name(path); err != 0) return os_failure(err);
        // O_EXCL makes the open fail on whatever has the name, even a dangling link, so an
        // existing file is never opened here.
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // another file took the name meanwhile
            return os_failure(errno);
        }
        struct stat own {}, named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &own) != 0) {
            int const err = errno;
            ::close(fd);
            return os_failure(err == EWOULDBLOCK ? EBUSY : err);
        }
        // Between the creation and the lock a clean-up may have removed the new file; then try again.
        if (::lstat(path.c_str(), &named) != 0 || !same_file(own, named)) {
            ::close(fd);
            continue;
        }
        // The path is moved only on success, because a further attempt would still need it.
        return StagingFile(std::move(path), fd, own.st_dev, own.st_ino);
    }
    return os_failure(EBUSY);
}

StagingFile::StagingFile(std::filesystem::path path, int fd, dev_t dev, ino_t ino)
    : m_path(std::move(path)), m_fd(fd), m_dev(dev), m_ino(ino) {}

// Taking the descriptor out of `other` leaves -1 there, so its destructor does not remove the file
// that now belongs here.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_dev(other.m_dev), m_ino(other.m_ino) {}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
    // Without this check a self-move would discard the object's own file.
    if (this != &other) {
        discard();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_dev = other.m_dev;
        m_ino = other.m_ino;
    }
    return *this;
}

StagingFile::~StagingFile() { discard(); }

std::expected<void, Error> StagingFile::write(std::string_view bytes) {
    if (m_fd < 0) return os_failure(EBADF);
    while (!bytes.empty()) {
        // A write may take only part: of 10 bytes it may accept 4, and the loop goes on with the
        // other 6. An answer of 0 becomes EIO, since repeating it might never end.
        ssize_t const n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) return os_failure(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> StagingFile::set_permissions(std::filesystem::perms perms) {
    if (m_fd < 0) return os_failure(EBADF);
    // fchmod works on the open file, whatever its name leads to now, and the umask does not apply
    // to it.
    if (::fchmod(m_fd, static_cast<mode_t>(perms & std::filesystem::perms::mask)) != 0) return os_failure(errno);
    return {};
}

std::expected<void, Error> StagingFile::sync() {
    if (m_fd < 0) return os_failure(EBADF);
    if (::fdatasync(m_fd) != 0) return os_failure(errno);
    return {};
}

bool StagingFile::still_named() const {
    if (m_fd < 0) return false;
    struct stat named {};
    // lstat does not follow links, so a link to this file does not count. After a rename m_path is
    // still the old name, and the answer is false.
    return ::lstat(m_path.c_str(), &named) == 0 && named.st_dev == m_dev && named.st_ino == m_ino;
}

void StagingFile::keep() { close_fd(); }

void StagingFile::discard() {
    if (m_fd < 0) return;
    // Unlinked before the close: the open descriptor keeps the inode number from being reused, and
    // the lock keeps other writers off the name until it is gone.
    if (still_named()) ::unlink(m_path.c_str());
    close_fd();
}

void StagingFile::close_fd() {
    if (m_fd >= 0) ::close(m_fd);  // the lock goes with the descriptor
    // Resetting to -1 keeps a later call from closing a number that may by then belong to another
    // file.
    m_fd = -1;
}

void remove_abandoned_staging_file(std::filesystem::path const& path) { (void)clear_name(path); }

}  // namespace palvenor::platform
