#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"

extern char** environ;

namespace palvenor::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A streamed output is left to gather in its pipe this long after a read that found it less than a
// quarter full: a program that writes many small pieces then wakes the reader once for many of them.
constexpr std::chrono::milliseconds kStreamGather{5};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : m_pid(o.m_pid), m_in(o.m_in), m_out(o.m_out), m_err(o.m_err), m_tie_read(o.m_tie_read),
      m_tie_write(o.m_tie_write), m_status(o.m_status), m_lost(o.m_lost) {
    o.m_pid = -1;
    o.m_in = o.m_out = o.m_err = o.m_tie_read = o.m_tie_write = -1;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

Child::~Child() {
    if (m_pid > 0 && !m_status) kill_and_reap();
    close_all();
}

void Child::close_all() {
    close_fd(m_in);
    close_fd(m_out);
    close_fd(m_err);
    let_go_of_group();
}

// The pipe's read end stops asking for the signal before the write end closes: what the child left
// running when it ended lives on.
void Child::let_go_of_group() {
    if (m_tie_read >= 0) {
        int const flags = ::fcntl(m_tie_read, F_GETFL);
        if (flags >= 0) ::fcntl(m_tie_read, F_SETFL, flags & ~O_ASYNC);
    }
    close_fd(m_tie_write);
    close_fd(m_tie_read);
}

int Child::release_stdin() { return std::exchange(m_in, -1); }
int Child::release_stdout() { return std::exchange(m_out, -1); }
int Child::release_stderr() { return std::exchange(m_err, -1); }
void Child::close_stdin() { close_fd(m_in); }

void Child::kill_group(int sig) {
    if (m_pid > 0 && !m_status) ::kill(-m_pid, sig);
}

std::optional<ExitStatus> Child::try_wait() {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    int raw = 0;
    pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
    if (r == m_pid) m_status = decode(raw);
    else if (r < 0 && errno == ECHILD) {
        m_lost = ECHILD;
        m_status = ExitStatus{};
    }
    if (m_status) let_go_of_group();
    return m_status;
}

std::optional<ExitStatus> Child::peek_exit() {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) {
            m_lost = ECHILD;
            m_status = ExitStatus{};
        }
        return m_status;
    }
    if (info.si_pid != m_pid) return std::nullopt;
    ExitStatus s;
    if (info.si_code == CLD_EXITED) s.code = info.si_status;
    else s.signal = info.si_status;
    return s;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    if (auto s = try_wait()) return s;
#ifdef SYS_pidfd_open
    // The child's end wakes the wait at once: a child that closed its outputs is usually a moment from
    // its end, and a sleep between looks would add up to its own length to every run.
    if (int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)); pidfd >= 0) {
        std::optional<ExitStatus> s;
        for (;;) {
            if ((s = try_wait())) break;
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd fd{pidfd, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
        }
        ::close(pidfd);
        if (s || Clock::now() >= deadline) return s;
    }
#endif
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (auto s = try_wait()) return s;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

int Child::open_exit_descriptor() const {
    if (m_pid <= 0 || m_status) return -1;
#ifdef SYS_pidfd_open
    // Opened while the child is not reaped, the descriptor names this child and no later holder of its
    // id; it is closed on exec.
    return static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
#else
    return -1;
#endif
}

ExitStatus Child::kill_and_reap() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return ExitStatus{};
    kill_group(SIGKILL);
    int raw = 0;
    while (::waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) {
    }
    m_status = decode(raw);
    let_go_of_group();
    return *m_status;
}

std::expected<ExitStatus, Error> Child::reap() {
    if (m_lost) return fail(os_error_text(m_lost));
    if (m_status) return *m_status;
    if (m_pid <= 0) return fail(os_error_text(ECHILD));
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(m_pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (r != m_pid) {
        m_lost = errno;
        m_status = ExitStatus{};  // not ours to wait for or to kill any more
        let_go_of_group();
        return fail(os_error_text(m_lost));
    }
    m_status = decode(raw);
    let_go_of_group();
    return *m_status;
}

namespace {

// Where a child's standard stream comes from: a pipe's end, the null device opened with `flags`, or
// ours.
struct StreamRoute {
    Stdio mode = Stdio::Inherit;
    int pipe_end = -1;
    int flags = 0;
};

// In a child before its exec (async-signal-safe): `fd` as `target`, kept across the exec.
bool place_fd(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Starts a child that arms the tie of `ends_with_us` itself, before its exec. Armed by this process
// once the program runs, as posix_spawn would leave it, the tie would miss this process's death in
// the moment between, and the program and all it started would live on. Answers the system's error
// number, 0 once the program runs.
int start_tied(char const* program, char* const* argv, char* const* envp, StreamRoute const (&routes)[3],
               int tie_read, char const* cwd, pid_t& pid) {
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    sigset_t all, none, old;
    sigfillset(&all);
    sigemptyset(&none);
    // No handler of ours runs in the child: its signals wait until it has set them to their defaults.
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Without fork handlers: nothing of ours runs in the child, whatever another thread holds.
    pid_t const child = ::_Fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &by_default, nullptr);
        int e = ::setpgid(0, 0) == 0 ? 0 : errno;
        for (int target = 0; target < 3 && !e; ++target) {
            auto const& route = routes[target];
            if (route.mode == Stdio::Pipe) {
                if (!place_fd(route.pipe_end, target)) e = errno;
            } else if (route.mode == Stdio::Null) {
                int const fd = ::open("/dev/null", route.flags | O_CLOEXEC);
                if (fd < 0 || !place_fd(fd, target)) e = errno;
                if (fd >= 0 && fd != target) ::close(fd);
            }
        }
        if (!e && !place_fd(tie_read, 3)) e = errno;
        // The read end is one open file with the parent's: once the last write end closes (the
        // parent's; a child being started, this one too, holds a copy only until its exec), the
        // system signals the owner set here, this group, with SIGKILL. Should this fail, the group
        // is only ended by a kill.
        if (!e && ::fcntl(3, F_SETOWN, -::getpid()) == 0 && ::fcntl(3, F_SETSIG, SIGKILL) == 0) {
            int const flags = ::fcntl(3, F_GETFL);
            if (flags >= 0) ::fcntl(3, F_SETFL, flags | O_ASYNC);
        }
        if (!e && cwd && ::chdir(cwd) != 0) e = errno;
        if (!e) {
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program, argv, envp);
            e = errno;
        }
        while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    int const fork_error = child < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close_fd(report[1]);
    if (fork_error) {
        close_fd(report[0]);
        return fork_error;
    }
    // The report's write end closes at the exec: nothing to read, and the program runs, in its group,
    // tied.
    int e = 0;
    ssize_t n;
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close_fd(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return e;
    }
    pid = child;
    return 0;
}

}  // namespace

// The start of a child whose program is found: the system's error number when it fails.
struct ChildStart {
    static std::expected<Child, int> start(ProcessOptions const& options, std::string const& program) {
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, tie[2] = {-1, -1};
        auto close_pipes = [&] {
            for (int* p : {in, out, err, tie}) {
                close_fd(p[0]);
                close_fd(p[1]);
            }
        };
        if ((options.in == Stdio::Pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
            (options.out == Stdio::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
            (options.err == Stdio::Pipe && ::pipe2(err, O_CLOEXEC) != 0) ||
            (options.ends_with_us && ::pipe2(tie, O_CLOEXEC) != 0)) {
            int e = errno;
            close_pipes();
            return std::unexpected(e);
        }

        std::vector<char*> argv;
        for (auto const& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (options.env) {
            for (auto const& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
        }
        pid_t pid = -1;
        if (options.ends_with_us) {
            StreamRoute const routes[3] = {{options.in, in[0], O_RDONLY}, {options.out, out[1], O_WRONLY},
                                           {options.err, err[1], O_WRONLY}};
            int const rc = start_tied(program.c_str(), argv.data(), options.env ? envp.data() : environ, routes,
                                      tie[0], options.cwd.empty() ? nullptr : options.cwd.c_str(), pid);
            if (rc != 0) {
                close_pipes();
                return std::unexpected(rc);
            }
            return started(pid, in, out, err, tie);
        }

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        auto route = [&](Stdio mode, int target, int pipe_end, int flags) {
            if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
            else if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
        };
        route(options.in, 0, in[0], O_RDONLY);
        route(options.out, 1, out[1], O_WRONLY);
        route(options.err, 2, err[1], O_WRONLY);
        if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), options.env ? envp.data() : environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            close_pipes();
            return std::unexpected(rc);
        }
        return started(pid, in, out, err, tie);
    }

    // The Child of a started program: it keeps our ends of the pipes and closes the child's.
    static Child started(pid_t pid, int (&in)[2], int (&out)[2], int (&err)[2], int (&tie)[2]) {
        Child child;
        child.m_pid = pid;
        close_fd(in[0]);
        close_fd(out[1]);
        close_fd(err[1]);
        child.m_in = in[1];
        child.m_out = out[0];
        child.m_err = err[0];
        // The tie's read end stays open here too, the child armed it; the write end only we hold.
        child.m_tie_read = tie[0];
        child.m_tie_write = tie[1];
        return child;
    }
};

std::expected<Child, Error> spawn(ProcessOptions const& options) {
    if (options.argv.empty()) return fail("could not start a program: no command was given");
    std::string program = options.argv[0];
    if (program.find('/') == std::string::npos) {
        std::optional<std::string> path_list;
        if (options.env) path_list = env_lookup(*options.env, "PATH");
        else if (char const* p = std::getenv("PATH")) path_list = p;
        auto found = find_program(program, path_list ? std::optional<std::string_view>(*path_list)
                                                     : std::optional<std::string_view>("/usr/bin:/bin"));
        if (!found) return fail(fmt::format("could not start {}: {}", program, os_error_text(ENOENT)));
        program = found->string();
    }
    auto child = ChildStart::start(options, program);
    if (!child) return fail(fmt::format("could not start {}: {}", options.argv[0], os_error_text(child.error())));
    return std::move(*child);
}

std::string system_search_path() { return "/usr/local/bin:/usr/bin:/bin"; }

std::expected<Child, Error> launch_detached(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                            std::filesystem::path const& cwd) {
    if (argv.empty()) return fail("no command was given");
    ProcessOptions options;
    options.argv = argv;
    if (argv[0].find('/') == std::string::npos) {
        auto found = find_program(argv[0]);
        if (!found) return fail(os_error_text(ENOENT));
        options.argv[0] = found->string();
    }
    options.env = env;
    options.cwd = cwd;
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    auto child = ChildStart::start(options, options.argv[0]);
    if (!child) return fail(os_error_text(child.error()));
    return std::move(*child);
}

void reap_in_background(Child child) {
    // The one thread of the platform left to itself: the app it waits for is not ours to end, and may
    // run on after this process, so no owner could join the thread in a bounded time. It holds
    // nothing but the child, and ends with it or with the process.
    std::thread([c = std::move(child)]() mutable {
        while (!c.wait_for(std::chrono::milliseconds(1000))) {
        }
    }).detach();
}

namespace {

std::int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// In the program's process before its exec: only async-signal-safe calls. Waits until every writer of
// `fd` is gone or the time is up.
void wait_for_writers(int fd, std::int64_t wait_ms) {
    std::int64_t const deadline = monotonic_ms() + wait_ms;
    for (;;) {
        std::int64_t const left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char byte;
        ssize_t const n = ::read(fd, &byte, 1);
        if (n == 0) break;  // end of file: the last writer is gone
        if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    }
}

}  // namespace

std::expected<void, DetachedFailure> spawn_detached(DetachedOptions const& options) {
    if (options.argv.empty()) return std::unexpected(DetachedFailure{EINVAL});
    std::vector<char*> argv;
    for (auto const& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    bool const null_streams = options.streams == Stdio::Null;
    int const hold = options.hold;
    std::int64_t const hold_ms = options.hold_limit.count();

    pid_t const child = ::fork();
    if (child < 0) return std::unexpected(DetachedFailure{errno});
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        pid_t const grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        if (null_streams) {
            int const null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
                if (null_fd > 2) ::close(null_fd);
            }
        }
        if (hold >= 0) {
            // Only the standard streams and the held end (as descriptor 3, closed again at the exec).
            if (hold != 3) ::dup2(hold, 3);
            ::close_range(4, ~0U, 0);
            ::fcntl(3, F_SETFD, FD_CLOEXEC);
            wait_for_writers(3, hold_ms);
            ::close(3);
        } else {
            ::close_range(3, ~0U, 0);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(DetachedFailure{0});
    return {};
}

std::expected<RunResult, Error> run(ProcessOptions options, std::string_view input, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds term_grace, OutputSink const& on_out) {
    auto child = TRY(spawn(options));
    RunResult result;
    auto deadline = Clock::now() + limit;
    int in = child.release_stdin();
    int out = child.release_stdout();
    int err = child.release_stderr();
    if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    if (in >= 0 && input.empty()) close_fd(in);
    // A streamed output is read in large pieces from a larger pipe: fewer wake-ups of both sides.
    // Left uninitialised: only what the reads fill is ever touched.
    std::size_t const buffer_size = on_out ? std::size_t{1} << 20 : std::size_t{65536};
    auto const buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    std::size_t gather_below = 0;  // a streamed read shorter than this waits for more
    if (on_out && out >= 0) {
        std::size_t pipe_size = 65536;  // Linux's own size when it cannot be asked
#ifdef F_SETPIPE_SZ
        ::fcntl(out, F_SETPIPE_SZ, 1 << 20);  // best effort: the system may cap it
        if (int const size = ::fcntl(out, F_GETPIPE_SZ); size > 0) pipe_size = static_cast<std::size_t>(size);
#endif
        gather_below = std::min(pipe_size, buffer_size) / 4;
    }
    char* const buf = buffer.get();
    auto remaining = [](Clock::time_point until) {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                        std::chrono::milliseconds(0));
    };
    // Feeds the input and reads both outputs until all three pipes are done (true) or `until` passes.
    auto pump = [&](Clock::time_point until) {
        while (in >= 0 || out >= 0 || err >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fds[3];
            int n = 0;
            int in_i = -1, out_i = -1, err_i = -1;
            if (in >= 0) { in_i = n; fds[n++] = {in, POLLOUT, 0}; }
            if (out >= 0) { out_i = n; fds[n++] = {out, POLLIN, 0}; }
            if (err >= 0) { err_i = n; fds[n++] = {err, POLLIN, 0}; }
            int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
            if (pr < 0 && errno != EINTR) return true;
            if (pr <= 0) continue;
            if (in_i >= 0 && fds[in_i].revents) {
                ssize_t w = ::write(in, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() ||
                    (fds[in_i].revents & (POLLERR | POLLHUP)))
                    close_fd(in);
            }
            // The bytes read, or 0.
            auto drain = [&](int idx, int& fd, std::string& into, OutputSink const* sink) -> std::size_t {
                if (idx < 0 || !fds[idx].revents) return 0;
                ssize_t r = ::read(fd, buf, buffer_size);
                if (r > 0 && sink) (*sink)(std::string_view(buf, static_cast<size_t>(r)));
                else if (r > 0) into.append(buf, static_cast<size_t>(r));
                else if (r == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
                return r > 0 ? static_cast<std::size_t>(r) : 0;
            };
            auto const streamed = drain(out_i, out, result.out, on_out ? &on_out : nullptr);
            drain(err_i, err, result.err, nullptr);
            if (streamed > 0 && streamed < gather_below)
                std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kStreamGather, remaining(until)));
        }
        return true;
    };
    if (pump(deadline)) {
        if (auto s = child.wait_for(remaining(deadline))) {
            close_fd(in);
            result.status = *s;
            return result;
        }
    }
    result.timed_out = true;
    close_fd(in);
    if (term_grace > std::chrono::milliseconds(0)) {
        // The child is not reaped yet, so its group id is still its own to signal.
        child.kill_group(SIGTERM);
        auto const grace_end = Clock::now() + term_grace;
        if (pump(grace_end)) {
            if (auto s = child.wait_for(remaining(grace_end))) {
                close_fd(out);
                close_fd(err);
                result.status = *s;
                return result;
            }
        }
    }
    close_fd(out);
    close_fd(err);
    result.status = child.kill_and_reap();
    return result;
}

namespace {

// Reads what is there now on a non-blocking pipe end; false once it ended.
bool drain_pipe(int fd, std::string& kept, std::size_t keep) {
    char buf[65536];
    for (;;) {
        ssize_t const r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            auto const room = keep > kept.size() ? keep - kept.size() : 0;
            kept.append(buf, std::min(room, static_cast<std::size_t>(r)));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

Watched watch(Child& child, WatchOptions const& options) {
    Watched result;
    int fds[2] = {child.stdout_fd(), child.stderr_fd()};
    std::string* into[2] = {&result.out, &result.err};
    for (int fd : fds)
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto const start = Clock::now();
    auto next_tick = start + options.tick_every;
    bool const ticking = options.tick && options.tick_every.count() > 0;
    auto read_ready = [&](std::chrono::milliseconds wait) {
        pollfd polled[2];
        int index[2];
        int n = 0;
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                index[n] = i;
                polled[n++] = {fds[i], POLLIN, 0};
            }
        if (n == 0) {
            std::this_thread::sleep_for(wait);
            return;
        }
        if (::poll(polled, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return;
        for (int k = 0; k < n; ++k)
            if (polled[k].revents && !drain_pipe(fds[index[k]], *into[index[k]], options.keep)) fds[index[k]] = -1;
    };
    for (;;) {
        if (auto ended = child.peek_exit()) {
            // What it wrote just before it ended; a pipe something it started still holds open is not
            // waited for.
            for (int i = 0; i < 2; ++i)
                if (fds[i] >= 0) drain_pipe(fds[i], *into[i], options.keep);
            child.kill_group(SIGKILL);
            auto reaped = child.reap();
            if (!reaped) {
                result.end = WatchEnd::Lost;
                result.error = reaped.error().text;
                return result;
            }
            result.status = *reaped;
            return result;
        }
        auto const now = Clock::now();
        if (options.limit && now - start >= *options.limit) {
            result.end = WatchEnd::TimedOut;
            result.status = child.kill_and_reap();
            return result;
        }
        if (ticking && now >= next_tick) {
            bool const go_on = options.tick();
            next_tick = Clock::now() + options.tick_every;  // counted from the end of a slow tick
            if (!go_on) {
                result.end = WatchEnd::Stopped;
                result.status = child.kill_and_reap();
                return result;
            }
            continue;
        }
        auto wait = options.check;
        if (ticking) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(next_tick - now));
        if (options.limit)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(start + *options.limit - now));
        read_ready(std::max(wait, std::chrono::milliseconds(1)));
    }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

struct ProcessStat {
    char state = '?';
    std::int64_t group = 0;
    std::uint64_t started = 0;
};

// The state, group and start time from "/proc/{pid}/stat": the fields after the command's closing
// parenthesis are the state (3rd), ..., the process group (5th), ..., the start time (22nd).
std::optional<ProcessStat> read_process_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_file(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    auto const close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        auto const start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto const end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    auto number = [](std::string_view field, auto& into) {
        auto const [end, ec] = std::from_chars(field.data(), field.data() + field.size(), into);
        return ec == std::errc() && end == field.data() + field.size();
    };
    ProcessStat stat;
    stat.state = fields[0][0];
    if (!number(fields[2], stat.group) || !number(fields[19], stat.started)) return std::nullopt;
    return stat;
}

std::string const& boot_id() {
    static std::string const id = [] {
        auto text = read_file("/proc/sys/kernel/random/boot_id");
        if (!text) return std::string();
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
        return std::move(*text);
    }();
    return id;
}

}  // namespace

std::optional<ProcessMark> process_mark(pid_t pid) {
    auto const stat = read_process_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return ProcessMark{.pid = pid, .started = stat->started, .boot = boot_id()};
}

bool kill_group_led_by(ProcessMark const& leader) {
    if (leader.pid <= 0 || leader.pid > std::numeric_limits<pid_t>::max()) return false;
    auto const pid = static_cast<pid_t>(leader.pid);
    auto const stat = read_process_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->group != leader.pid || stat->started != leader.started ||
        leader.boot != boot_id())
        return false;
    return ::kill(-pid, SIGKILL) == 0;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

std::optional<std::string> env_lookup(std::vector<std::string> const& env, std::string_view name) {
    for (auto const& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry = fmt::format("{}={}", name, value);
    for (auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            e = std::move(entry);
            return;
        }
    }
    env.push_back(std::move(entry));
}

bool is_executable_file(std::filesystem::path const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_list) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p{std::string(name)};
        return is_executable_file(p) ? std::optional(p) : std::nullopt;
    }
    std::string list;
    if (path_list) list = std::string(*path_list);
    else if (char const* p = std::getenv("PATH")) list = p;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace palvenor::platform
