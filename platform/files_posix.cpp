#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace palvenor::platform {

namespace {

std::atomic<unsigned long long> g_temp_counter{0};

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
    return fmt::format("{} (os error {})", msg, errnum);
}

std::expected<std::string, Error> read_file(std::filesystem::path const& path) {
    auto r = read_file_or_missing(path);
    if (!r) return std::unexpected(r.error());
    if (!*r) return fail(fmt::format("could not read {}: {}", path.string(), os_error_text(ENOENT)));
    return std::move(**r);
}

std::expected<std::optional<std::string>, Error> read_file_or_missing(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return fail(fmt::format("could not read {}: {}", path.string(), os_error_text(errno)));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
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

std::expected<void, Error> replace_file(std::filesystem::path const& target, std::filesystem::path const& temp,
                                        std::string_view bytes, Private mode) {
    mode_t perms = mode == Private::Yes ? 0600 : 0644;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
    if (fd < 0) return fail(fmt::format("could not write {}: {}", temp.string(), os_error_text(errno)));
    if (mode == Private::Yes) ::fchmod(fd, 0600);
    auto written = write_all(fd, bytes, temp);
    if (written && ::fsync(fd) != 0 && errno != EINVAL) {
        written = fail(fmt::format("could not write {}: {}", temp.string(), os_error_text(errno)));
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
    return {};
}

std::filesystem::path unique_temp_path(std::filesystem::path const& target) {
    auto n = g_temp_counter.fetch_add(1);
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
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(fmt::format("could not create {}: {}", path.string(), os_error_text(ec.value())));
    return {};
}

}  // namespace palvenor::platform
