// The opener on Linux: `xdg-open` from the search path, started in a session of its own through a
// double fork, so that nothing here waits for it or ends it.
#include "platform/opener.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"

extern char** environ;

namespace palvenor::platform {

namespace {

std::expected<void, Error> open_with_system(std::string const& target) {
    auto program = find_program("xdg-open");
    if (!program) return fail(fmt::format("could not open {}: xdg-open was not found", target));
    std::string const path = program->string();
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(target.c_str()), nullptr};

    pid_t const child = ::fork();
    if (child < 0) return fail(fmt::format("could not open {}: {}", target, std::strerror(errno)));
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        pid_t const grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int const null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) ::close(null_fd);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(fmt::format("could not open {}: the opener could not be started", target));
    return {};
}

}  // namespace

std::expected<void, Error> open_url(std::string_view url) { return open_with_system(std::string(url)); }

std::expected<void, Error> open_path(std::filesystem::path const& path) { return open_with_system(path.string()); }

}  // namespace palvenor::platform
