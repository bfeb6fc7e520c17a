/*
 * Reads this process's words from /proc and starts a successor that is held back by a pipe.
 * spawn_detached() gets the read end, while the write end is deliberately left open here, so the
 * kernel closes it however this process ends.
 */
#include "platform/successor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace palvenor::platform {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string current;
    // A NUL ends each word, so empty arguments are kept: "app\0--hidden\0" gives "app" and
    // "--hidden", and the erase below leaves "--hidden". An unreadable file gives an empty list.
    for (char c : all) {
        if (c == '\0') {
            words.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (!words.empty()) words.erase(words.begin());
    return words;
}

std::expected<void, Error> start_after_exit(std::vector<std::string> const& argv, std::chrono::milliseconds wait) {
    if (argv.empty()) return fail("no program to start");
    if (::access(argv[0].c_str(), X_OK) != 0) return fail(fmt::format("{}: {}", argv[0], os_error_text(errno)));

    int fds[2];
    // With O_CLOEXEC, programs this process starts do not inherit the write end; one that did
    // could hold the pipe open after this process has ended.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    auto started = spawn_detached(DetachedOptions{
        .argv = argv, .streams = Stdio::Inherit, .hold = fds[0], .hold_limit = wait});
    ::close(fds[0]);
    if (!started) {
        ::close(fds[1]);
        if (started.error().os_error != 0) return fail(os_error_text(started.error().os_error));
        return fail("could not start a process for it");
    }
    // The write end stays open until this process ends: its closing is the successor's signal.
    return {};
}

}  // namespace palvenor::platform
