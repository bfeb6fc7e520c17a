/*
 * Reads, replaces and copies files through raw descriptors, turning errno into error texts.
 * Replacements share one path: the bytes go to a temporary file beside the target, are synced, and
 * a rename then swaps the name, so a reader sees the old content or the new. unique_temp_path puts
 * the process id into the temporary name, and remove_stale_temps later reads it back to clear what
 * dead processes left. replace_file_locked instead uses one fixed temporary name and serialises
 * its writers with flock. Errno is saved before any clean-up call that could change it.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace palvenor::platform {

namespace {

// Shared by all threads; together with the process id it keeps temporary names apart between calls
// and between live processes.
std::atomic<unsigned long long> g_temp_counter{0};

// write may take fewer bytes than offered, so the part written is cut off the front and the rest
// offered again. `path` serves only the error text, and `fd` stays open for the caller to close.
std::expected<void, Error> write_all(int fd, std::string_view bytes, std::filesystem::path const& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("could not write {}: {}", path.string(), os_error_text(errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer (which may not be buf).
    char const* msg = strerror_r(errnum, buf, sizeof buf);
    // ENOENT, for example, gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", msg, errnum);
}

std::expected<std::string, Error> read_file(std::filesystem::path const& path) {
    auto r = read_file_or_missing(path);
    if (!r) return std::unexpected(r.error());
    // The missing case arrives without an error, so the text is built from ENOENT rather than from
    // errno.
    if (!*r) return fail(fmt::format("could not read {}: {}", path.string(), os_error_text(ENOENT)));
    return std::move(**r);
}

std::expected<std::optional<std::string>, Error> read_file_or_missing(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a component before the last is not a folder, so the file cannot exist
        // either.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return fail(fmt::format("could not read {}: {}", path.string(), os_error_text(errno)));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail(fmt::format("could not read {}: {}", path.string(), os_error_text(e)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(out)};
}

namespace {

// The process id in a temporary name of `target`'s own pattern ".{name}.{pid}.{n}.tmp", or 0 when
// `entry` is not such a name.
pid_t temp_owner(std::string_view entry, std::string_view target_name) {
    // 19 digits at most: the largest such number still fits an unsigned 64-bit value, so the sum
    // below cannot overflow.
    auto const digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // For the target "a.json", ".a.json.4242.7.tmp" is cut to "a.json.4242.7.tmp", then
    // "4242.7.tmp", then "4242.7", and the answer is 4242.
    if (!entry.starts_with('.') || !entry.ends_with(".tmp")) return 0;
    entry.remove_prefix(1);
    // The dot right after the name keeps files of a longer name, such as "a.jsonx", from matching
    // "a.json".
    if (!entry.starts_with(target_name) || entry.size() <= target_name.size() || entry[target_name.size()] != '.')
        return 0;
    entry.remove_prefix(target_name.size() + 1);
    entry.remove_suffix(4);
    auto const dot = entry.find('.');
    // A further dot would land in the second part and fail the digit test, so exactly two numbers
    // are accepted.
    if (dot == std::string_view::npos || !digits(entry.substr(0, dot)) || !digits(entry.substr(dot + 1))) return 0;
    unsigned long long pid = 0;
    for (char c : entry.substr(0, dot)) pid = pid * 10 + static_cast<unsigned>(c - '0');
    // Zero must not pass as an owner, as kill would take it for the caller's own process group;
    // larger values do not fit a 32-bit pid_t.
    return pid > 0 && pid <= 0x7fffffffULL ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files that saves of `target` by processes now gone left behind (a save
// killed between creating its temporary file and the rename). Another live process's file, and this
// process's own, are in use or may be; they stay.
void remove_stale_temps(std::filesystem::path const& target) {
    // A bare file name has an empty parent path, which opendir cannot open.
    std::filesystem::path const folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string const name = target.filename().string();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    pid_t const self = ::getpid();
    // Names are gathered first and unlinked after the listing, so the folder is not changed while
    // it is being read.
    std::vector<std::string> stale;
    while (dirent const* entry = ::readdir(dir)) {
        pid_t const owner = temp_owner(entry->d_name, name);
        if (owner == 0 || owner == self) continue;
        // Signal 0 sends nothing and only tests for the process. Only ESRCH proves that it is
        // gone; EPERM means it lives under another user, so its file stays.
        if (::kill(owner, 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (auto const& entry : stale) ::unlink((folder / entry).c_str());
}

// `shown` names the file in every error when set, else the file that failed.
std::expected<void, Error> replace_impl(std::filesystem::path const& target, std::filesystem::path const& temp,
                                        std::string_view bytes, Private mode, std::filesystem::path const* shown) {
    auto named = [&](std::filesystem::path const& p) -> std::filesystem::path const& { return shown ? *shown : p; };
    mode_t perms = mode == Private::Yes ? 0600 : 0644;
    // The temporary name is made afresh: whatever stands there (a leftover, a planted link) is removed
    // rather than written through.
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd < 0) return fail(fmt::format("could not write {}: {}", named(temp).string(), os_error_text(errno)));
    // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
    if (mode == Private::Yes) ::fchmod(fd, 0600);
    auto written = write_all(fd, bytes, named(temp));
    // Synced before the rename, so that the target's name does not come to stand for data not yet
    // on disk. EINVAL means the file cannot be synced at all and is let pass.
    if (written && ::fsync(fd) != 0 && errno != EINVAL) {
        written = fail(fmt::format("could not write {}: {}", named(temp).string(), os_error_text(errno)));
    }
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("could not write {}: {}", target.string(), os_error_text(e)));
    }
    // Reached only after a successful rename. Its own failures are ignored, since the target is
    // already in place.
    remove_stale_temps(target);
    return {};
}

}  // namespace

std::expected<void, Error> replace_file(std::filesystem::path const& target, std::filesystem::path const& temp,
                                        std::string_view bytes, Private mode) {
    return replace_impl(target, temp, bytes, mode, nullptr);
}

std::expected<void, Error> replace_file_naming_target(std::filesystem::path const& target,
                                                      std::filesystem::path const& temp, std::string_view bytes,
                                                      Private mode) {
    return replace_impl(target, temp, bytes, mode, &target);
}

std::expected<void, Error> replace_file_locked(std::filesystem::path const& target, std::filesystem::path const& temp,
                                               std::string_view bytes, std::chrono::milliseconds lock_limit) {
    auto const deadline = std::chrono::steady_clock::now() + lock_limit;
    auto write_error = [](std::filesystem::path const& p, int e) {
        return fail(fmt::format("could not write {}: {}", p.string(), os_error_text(e)));
    };
    for (;;) {
        // Opened without O_TRUNC: the lock is not held yet, and truncating here would wipe the
        // bytes another writer is still putting in.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return write_error(temp, errno);
        // An flock belongs to the open file description, and each call opens its own, so threads
        // of one process shut each other out as well.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                int e = errno;
                ::close(fd);
                return write_error(temp, e);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                return write_error(temp, EWOULDBLOCK);
            }
            ::usleep(2000);
        }
        // The holder before us may have renamed the file we opened: start again on the new one.
        struct stat held{}, named{};
        // Should the temporary name be gone, stat fails and the next round creates it again.
        // Device and inode are both compared because inode numbers repeat across file systems.
        if (::fstat(fd, &held) != 0 || ::stat(temp.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            if (std::chrono::steady_clock::now() >= deadline) return write_error(temp, EWOULDBLOCK);
            continue;
        }
        std::expected<void, Error> result;
        // From here the file is ours alone. Each step runs only if those before it succeeded, so
        // `result` keeps the first error, and the rename happens while the lock is still held.
        if (::ftruncate(fd, 0) != 0) result = write_error(temp, errno);
        if (result) result = write_all(fd, bytes, temp);
        if (result && ::fsync(fd) != 0 && errno != EINVAL) result = write_error(temp, errno);
        if (result && ::rename(temp.c_str(), target.c_str()) != 0) result = write_error(target, errno);
        ::close(fd);  // releases the lock
        return result;
    }
}

std::filesystem::path unique_temp_path(std::filesystem::path const& target) {
    auto n = g_temp_counter.fetch_add(1);
    // "dir/a.json" in process 4242 gives "dir/.a.json.4242.0.tmp" on the first call. temp_owner
    // parses this very format, so the two must change together.
    auto name = fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), n);
    return target.parent_path() / name;
}

std::expected<void, Error> write_private_file(std::filesystem::path const& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("could not write {}: {}", path.string(), os_error_text(errno)));
    ::fchmod(fd, 0600);
    auto written = write_all(fd, bytes, path);
    ::close(fd);
    return written;
}

std::expected<void, Error> create_dirs(std::filesystem::path const& path) {
    std::error_code ec;
    // Only ENOENT earns another try, three in all; success or any other error leaves the loop at
    // once.
    for (int tries = 0; tries < 3; ++tries) {
        ec.clear();
        std::filesystem::create_directories(path, ec);
        if (ec != std::errc::no_such_file_or_directory) break;
    }
    if (ec) return fail(fmt::format("could not create {}: {}", path.string(), os_error_text(ec.value())));
    return {};
}

bool is_folder(std::filesystem::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b) {
    // Works on the text alone, without looking at links: "/a/b/../c/" becomes "/a/c/" and then
    // "/a/c". The root has no relative part and stays "/".
    auto norm = [](std::filesystem::path const& p) {
        auto n = p.lexically_normal();
        if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();  // a trailing separator
        return n;
    };
    return norm(a) == norm(b);
}

std::expected<std::filesystem::path, Error> make_private_temp_folder(std::string_view prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp writes the chosen letters over the X's in this string, so afterwards it holds the
    // finished path.
    auto pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
    return std::filesystem::path(pattern);
}

std::expected<void, Error> copy_file_exclusive(std::filesystem::path const& from, std::filesystem::path const& to) {
    int const in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // `st` starts zeroed, so a mode of 0 means that fstat itself failed and errno tells why; a
        // folder or device is reported as EINVAL.
        int const error = S_ISREG(st.st_mode) || st.st_mode == 0 ? errno : EINVAL;
        ::close(in);
        return fail(os_error_text(error));
    }
    int const out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int const error = errno;
        ::close(in);
        return fail(os_error_text(error));
    }
    char buf[65536];
    int error = 0;
    for (;;) {
        ssize_t const r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno;
            break;
        }
        if (r == 0) break;
        // Repeats until the whole block is out, as write may take only part. The break on an error
        // leaves just this inner loop; the test after it ends the outer one.
        for (ssize_t done = 0; done < r;) {
            ssize_t const w = ::write(out, buf + done, static_cast<std::size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error = errno;
                break;
            }
            done += w;
        }
        if (error != 0) break;
    }
    // The copy keeps the source's times: git trusts an entry whose file is older than its index.
    struct timespec const times[2] = {st.st_atim, st.st_mtim};
    // Set after the last write, which would itself have moved the modification time.
    if (error == 0 && ::futimens(out, times) != 0) error = errno;
    ::close(in);
    // close can be the first to report a failed write, so it counts too, unless an earlier error
    // is already kept.
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) return fail(os_error_text(error));
    return {};
}

}  // namespace palvenor::platform
