#pragma once
// Child processes: argv lists (never a shell string), an explicit environment, each child in its own
// process group so that the whole tree can be ended, pipes read while the child runs, and a time
// limit on every wait.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace palvenor::platform {

enum class Stdio { Null, Pipe, Inherit };

struct ProcessOptions {
    std::vector<std::string> argv;                    // argv[0] is a path or a name looked up on PATH
    std::optional<std::vector<std::string>> env;      // "NAME=value" entries; nullopt inherits ours
    std::filesystem::path cwd;                        // empty: ours
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // The child's process group ends with this process, also when this process is killed: the child
    // gets, as its descriptor 3, the read end of a pipe whose one write end the Child holds, and the
    // system sends the group SIGKILL once that write end closes. The child sets this up itself before
    // its program runs, so that this process's death at any moment ends the group. A child that ends
    // on its own is reaped with its group left alone (the Child lets go of the group first).
    bool ends_with_us = false;
};

struct ExitStatus {
    int code = -1;    // exit code, -1 when ended by a signal
    int signal = 0;   // the ending signal, 0 when it exited
    bool success() const { return code == 0; }
};

// A started child. Its process group id equals its pid. Destroying a Child that still runs kills its
// group and reaps it; a Child that was waited for is not touched.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // Pipe ends (-1 when not piped). The Child owns them; release_* hands one over to the caller.
    int stdout_fd() const { return m_out; }
    int stderr_fd() const { return m_err; }
    int release_stdin();
    int release_stdout();
    int release_stderr();
    void close_stdin();

    // Sends `sig` to the child's whole process group (only while the child is not yet reaped, so the
    // id cannot belong to another process).
    void kill_group(int sig = 9);
    // Non-blocking check; the status once the child has ended.
    std::optional<ExitStatus> try_wait();
    // Like try_wait, but leaves an ended child unreaped, so its id (and group id) cannot be given to
    // another process until try_wait or wait_for reaps it.
    std::optional<ExitStatus> peek_exit();
    // Waits at most `limit`; nullopt when the child still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // Kills the group and reaps the child (bounded: the group is SIGKILLed).
    ExitStatus kill_and_reap();
    // Reaps a child that has ended (peek_exit saw it), leaving the rest of its group alone: what it
    // started lives on. Error: the system's text when the child cannot be waited for.
    std::expected<ExitStatus, Error> reap();
    bool reaped() const { return m_status.has_value(); }
    // A descriptor that turns readable once the child has ended, whoever reaps it (a pidfd), for an
    // event loop to wait on; -1 when the child was reaped already or the system offers none. The
    // caller owns it.
    int open_exit_descriptor() const;

private:
    friend std::expected<Child, Error> spawn(ProcessOptions const& options);
    friend struct ChildStart;
    void close_all();
    void let_go_of_group();
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    int m_tie_read = -1, m_tie_write = -1;   // the pipe of `ends_with_us`
    std::optional<ExitStatus> m_status;
    int m_lost = 0;  // the error number when the system could not wait for the child
};

// Starts a child. Error: "could not start {program}: {os error}".
std::expected<Child, Error> spawn(ProcessOptions const& options);

// Programs that outlive the job that started them.
//
// The search path the system gives a fresh session ("/usr/local/bin:/usr/bin:/bin" here).
std::string system_search_path();

// Starts `argv` in a process group of its own with the standard streams on the null device, the
// environment exactly `env` and the working folder `cwd` (empty: ours), for a caller that watches its
// first moments (an app a job launches) and then hands it to reap_in_background. argv[0] is a path or
// a name looked up on our own PATH. Errors: the system's text for the failed start.
std::expected<Child, Error> launch_detached(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                            std::filesystem::path const& cwd);

// Hands a launched child to a background thread that waits for its end and reaps it; the child's
// group is never signalled.
void reap_in_background(Child child);

// A start of a program that nothing here waits for, reaps or ends: it runs in a session of its own
// and is handed to the system at once (a double fork), every descriptor of ours but the standard
// streams closed. `hold`, when given, is the read end of a pipe: the program starts only once every
// writer of it is gone (this process's end, when only we hold the write end) or `hold_limit` passed.
struct DetachedOptions {
    std::vector<std::string> argv;                // argv[0] a path
    Stdio streams = Stdio::Null;                  // Null or Inherit
    int hold = -1;                                // -1: start at once
    std::chrono::milliseconds hold_limit{0};
};
// Why a detached start failed: no process could be made (`os_error` says why), or the process in
// between could not make the program's (os_error 0).
struct DetachedFailure {
    int os_error = 0;
};
std::expected<void, DetachedFailure> spawn_detached(DetachedOptions const& options);

// Watching a started child until it ends, for children that may run long or hang: its piped standard
// output and error are read while it runs (so it never blocks on a full pipe), the first `keep` bytes
// of each kept and the rest dropped; `tick` runs every `tick_every` and may ask to stop; the limit
// bounds the whole watch. However the watch ends, the child's whole process group is killed and the
// child reaped, so nothing it started outlives it.
struct WatchOptions {
    std::optional<std::chrono::milliseconds> limit;        // none: only `tick` ends a child that hangs
    std::chrono::milliseconds check{50};                   // how often the child's end is looked for
    std::chrono::milliseconds tick_every{0};               // 0: no ticks
    std::function<bool()> tick;                            // false: stop the child
    std::size_t keep = 64 * 1024;                          // most bytes kept of each output
};

enum class WatchEnd {
    Exited,    // it ended by itself; `status` tells how
    TimedOut,  // the limit passed
    Stopped,   // `tick` asked to stop
    Lost,      // the system could not tell whether it ended; `error` says why
};

struct Watched {
    WatchEnd end = WatchEnd::Exited;
    ExitStatus status;
    std::string out;
    std::string err;
    std::string error;
};

Watched watch(Child& child, WatchOptions const& options);

struct RunResult {
    ExitStatus status;
    bool timed_out = false;   // the limit passed: the group was killed
    std::string out;
    std::string err;
};

// Starts a child, writes `input` to its standard input (when options.in is Pipe) and closes it, reads
// standard output and error until both end and the child exits, all within `limit`. At the limit the
// child's group is killed at once, or, with a `term_grace`, first asked to end with SIGTERM (so that it
// can remove its lock files) and killed only when the child has not ended and closed its outputs
// within the grace. Either way the result is timed out and the child reaped. With `on_out` set, standard
// output goes to it piece by piece as it arrives (the result's `out` stays empty), for bulk output: it
// is read from a larger pipe, and after a short piece it is left a few milliseconds to gather.
using OutputSink = std::function<void(std::string_view)>;
std::expected<RunResult, Error> run(ProcessOptions options, std::string_view input, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds term_grace = std::chrono::milliseconds(0),
                                    OutputSink const& on_out = {});

// This process's id, as the helper's records write it.
std::uint32_t current_process_id();

// What tells a process apart from a later one given the same id: the id, when it started (in the
// system's clock ticks since boot) and the boot it runs in.
struct ProcessMark {
    std::int64_t pid = 0;
    std::uint64_t started = 0;
    std::string boot;
    bool operator==(ProcessMark const&) const = default;
};
// The mark of a process that runs now (a zombie counts as ended); none when there is no such process.
std::optional<ProcessMark> process_mark(pid_t pid);
// Kills (SIGKILL) the process group that `leader` heads, when the process of that id is still the one
// marked and still heads its group. Answers whether it did.
bool kill_group_led_by(ProcessMark const& leader);
// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// Value of one variable in an entry list.
std::optional<std::string> env_lookup(std::vector<std::string> const& env, std::string_view name);
// Sets or replaces NAME in an entry list.
void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value);

// Whether `path` names a regular file (links followed) that this process may execute.
bool is_executable_file(std::filesystem::path const& path);

// Searches `path_list` (":"-separated; nullopt: our PATH) for an executable regular file `name`.
// A name holding "/" is checked as it stands.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path_list = std::nullopt);

}  // namespace palvenor::platform
