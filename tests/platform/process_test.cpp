// ctest-label: platform
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

using namespace palvenor;
using namespace std::chrono_literals;

namespace {

// Waits for `file` to appear, looking every 10 ms, for at most `limit`; its text then.
std::optional<std::string> wait_for_file(std::filesystem::path const& file, std::chrono::milliseconds limit = 30s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A shell line that writes `words` into `file` whole (through a temporary file and a rename).
std::vector<std::string> write_words(std::filesystem::path const& file, std::string const& words) {
    return {"/bin/sh", "-c", "echo " + words + " > '" + file.string() + ".part' && mv '" + file.string() + ".part' '" +
                                 file.string() + "'"};
}

}  // namespace

TEST(Process, RunFeedsInputAndReadsBothStreams) {
    platform::ProcessOptions options{.argv = {"sh", "-c", "cat; echo oops >&2; exit 3"}, .in = platform::Stdio::Pipe};
    std::string big(300000, 'x');  // larger than a pipe buffer: must not deadlock
    auto r = platform::run(options, big, 10s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out.size(), big.size());
    EXPECT_EQ(r->err, "oops\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    // The grandchild keeps the pipe open; killing the group must end it too.
    platform::ProcessOptions options{.argv = {"sh", "-c", "sleep 30 & sleep 30"}};
    auto start = std::chrono::steady_clock::now();
    auto r = platform::run(options, "", 300ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, AChildThatClosedItsOutputsIsWaitedForWithinTheLimit) {
    struct Case {
        char const* script;
        std::chrono::milliseconds limit;
        bool timed_out;
        int code;
    };
    Case const cases[] = {
        {"exec >&- 2>&-; sleep 0.3; exit 7", 30s, false, 7},  // its end is its status, however late
        {"exec >&- 2>&-; sleep 30", 500ms, true, 0},           // the limit still holds
    };
    for (auto const& c : cases) {
        auto const start = std::chrono::steady_clock::now();
        auto r = platform::run({.argv = {"sh", "-c", c.script}}, "", c.limit);
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
        if (c.timed_out) EXPECT_EQ(r->status.signal, 9) << c.script;
        else EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_GE(took, c.timed_out ? c.limit : 300ms) << c.script;
        EXPECT_LT(took, 10s) << c.script;
    }
}

TEST(Process, ExplicitEnvironmentAndMissingProgram) {
    platform::ProcessOptions options{.argv = {"/bin/sh", "-c", "printf %s \"$ONLY\"; printf %s \"$HOME\""},
                               .env = std::vector<std::string>{"ONLY=yes"}};
    auto r = platform::run(options, "", 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "yes");
    auto missing = platform::spawn({.argv = {"no-such-program-here"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text.rfind("could not start no-such-program-here: ", 0), 0u);
    EXPECT_FALSE(platform::find_program("no-such-program-here"));
    EXPECT_TRUE(platform::find_program("sh"));
}

TEST(Process, ADetachedStartRunsInASessionOfItsOwnWithOnlyTheStandardStreams) {
    test::TempDir dir;
    auto const out = dir.path() / "out";
    // A descriptor a plain fork hands on (no close-on-exec), numbered above what the shell opens itself.
    int const null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    int const extra = ::fcntl(null_fd, F_DUPFD, 40);
    ::close(null_fd);
    ASSERT_GE(extra, 40);
    auto const words = fmt::format(
        "$(cut -d\\  -f4,6 /proc/$$/stat) $(readlink /proc/$$/fd/1) $([ -e /proc/$$/fd/{} ] && echo open || echo closed)",
        extra);
    ASSERT_TRUE(platform::spawn_detached({.argv = write_words(out, words)}));
    auto const text = wait_for_file(out);
    ::close(extra);
    ASSERT_TRUE(text);
    std::istringstream in(*text);
    long parent = 0, session = 0;
    std::string output, descriptor;
    in >> parent >> session >> output >> descriptor;
    EXPECT_NE(parent, ::getpid()) << *text;      // not our child: nothing here reaps it
    EXPECT_NE(session, ::getsid(0)) << *text;    // a session of its own
    EXPECT_EQ(output, "/dev/null") << *text;
    EXPECT_EQ(descriptor, "closed") << *text;    // none of our other descriptors
}

TEST(Process, ADetachedStartWithAHeldPipeBeginsWhenItsWritersAreGoneOrTheWaitIsOver) {
    struct Case {
        char const* name;
        std::chrono::milliseconds hold_limit;
        bool close_writer;
    };
    Case const cases[] = {
        {"the writer closes", 60'000ms, true},
        {"the wait is over", 200ms, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto const out = dir.path() / "out";
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        auto const started = platform::spawn_detached(
            {.argv = write_words(out, "began"), .streams = platform::Stdio::Inherit, .hold = fds[0], .hold_limit = c.hold_limit});
        ::close(fds[0]);
        ASSERT_TRUE(started);
        if (c.close_writer) {
            EXPECT_FALSE(std::filesystem::exists(out));  // held while the write end is open here
            ::close(fds[1]);
        }
        EXPECT_EQ(wait_for_file(out), "began\n");
        if (!c.close_writer) ::close(fds[1]);
    }
}

namespace {

// A shell that starts a child of its own and then waits: "<shell pid> <child pid>" on its output.
platform::ProcessOptions shell_with_a_child(bool ends_with_us) {
    return {.argv = {"/bin/sh", "-c", "sleep 600 & echo $$ $!; wait"}, .err = platform::Stdio::Null,
            .ends_with_us = ends_with_us};
}

std::vector<pid_t> read_pids(int fd) {
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
    std::istringstream in(text);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto const close = all.rfind(')');
    return !stat || close == std::string::npos || all[close + 2] == 'Z';
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!gone(pid))
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::sleep_for(5ms);
    return true;
}

}  // namespace

TEST(Process, AGroupThatEndsWithUsEndsWhenThisProcessIsKilledButNotAnAppLaunchedAfterItNorWhatItLeftOnItsOwnEnd) {
    // The parent of the group is a forked copy of this process, killed with SIGKILL. It launches an
    // app for the person once the group runs, which would keep the group's tie open had it been
    // handed the tie's write end.
    for (bool const tied : {true, false}) {
        SCOPED_TRACE(tied ? "tied to its parent" : "not tied");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t const parent = ::fork();
        if (parent == 0) {
            ::close(report[0]);
            auto child = platform::spawn(shell_with_a_child(tied));
            if (!child) ::_exit(1);
            auto const pids = read_pids(child->stdout_fd());
            auto app = platform::launch_detached({"/bin/sleep", "600"}, platform::current_environment(), {});
            if (!app) ::_exit(1);
            auto const line = fmt::format("{} {} {}\n", pids.at(0), pids.at(1), app->pid());
            (void)::write(report[1], line.data(), line.size());
            ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        auto const pids = read_pids(report[0]);
        ::close(report[0]);
        ASSERT_EQ(pids.size(), 3u);
        ASSERT_EQ(::kill(parent, SIGKILL), 0);
        ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
        for (auto const pid : {pids[0], pids[1]}) {
            if (tied) EXPECT_TRUE(ended_within(pid, 10s)) << "process " << pid << " outlived its parent";
            else EXPECT_FALSE(ended_within(pid, 300ms)) << "process " << pid << " ended without the tie";
            ::kill(pid, SIGKILL);
        }
        EXPECT_FALSE(ended_within(pids[2], 300ms)) << "the launched app ended with its launcher";
        ::kill(pids[2], SIGKILL);
    }
    // A tied child that ends on its own is reaped without its group: what it started lives on.
    auto child = platform::spawn({.argv = {"/bin/sh", "-c", "sleep 600 & echo $!"}, .err = platform::Stdio::Null,
                                  .ends_with_us = true});
    ASSERT_TRUE(child) << child.error().text;
    auto const started = read_pids(child->stdout_fd());
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(child->wait_for(30s));
    *child = platform::Child();
    EXPECT_FALSE(ended_within(started[0], 300ms)) << "the child's own child went with it";
    ::kill(started[0], SIGKILL);
}

// A start tied to this process is set up by the child itself before its program runs: it is a start
// like any other (streams, folder, environment, a group of its own, signals at their defaults however
// this thread has them, the same errors), its tie armed before the program's first command.
TEST(Process, ATiedStartIsLikeAnyOtherWithItsTieArmedBeforeItsProgramRuns) {
    test::TempDir dir;
    auto const not_executable = dir.path() / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    // Descriptor 3's flags first: O_ASYNC (octal 20000) is the armed tie. The shell reads its own signal
    // masks with builtins: a program it started to read them could see the masks the shell holds while
    // it starts a program (dash blocks every signal until its vfork's child has run its exec).
    std::string const script =
        "echo \"tie:$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/3 2>/dev/null)\"; read line; echo \"in:$line\"; "
        "echo \"cwd:$(pwd)\"; echo \"env:$ONLY\"; echo oops >&2; "
        "while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key$value\";; esac; done </proc/$$/status; "
        "echo \"own group:$(( $(cut -d' ' -f5 /proc/$$/stat) == $$ ))\"";
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);
    auto const old_usr1 = ::signal(SIGUSR1, SIG_IGN);
    std::string said[2];
    for (bool const tied : {false, true}) {
        SCOPED_TRACE(tied ? "tied" : "not tied");
        auto const r = platform::run({.argv = {"/bin/sh", "-c", script},
                                      .env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"},
                                      .cwd = dir.path(),
                                      .in = platform::Stdio::Pipe,
                                      .ends_with_us = tied},
                                     "hello\n", 30s);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_TRUE(r->status.success()) << r->out << r->err;
        EXPECT_EQ(r->err, "oops\n");
        std::istringstream lines(r->out);
        std::string tie, line;
        std::getline(lines, tie);
        ASSERT_TRUE(tie.starts_with("tie:")) << r->out;
        auto const flags = tie.size() > 4 ? std::stoul(tie.substr(4), nullptr, 8) : 0ul;
        EXPECT_EQ((flags & O_ASYNC) != 0, tied) << tie;
        for (; std::getline(lines, line);) said[tied] += line + "\n";
        // The system's signals, 1 to 31, none ignored (the C library's own above them are its affair).
        auto const ignored = said[tied].find("SigIgn:");
        ASSERT_NE(ignored, std::string::npos) << said[tied];
        EXPECT_EQ(std::stoull(said[tied].substr(ignored + 7, 16), nullptr, 16) & 0x7fffffffull, 0u) << said[tied];
        said[tied].erase(ignored, 7 + 16 + 1);
        EXPECT_TRUE(said[tied].starts_with(fmt::format("in:hello\ncwd:{}\nenv:yes\nSigBlk:0000000000000000\n",
                                                       dir.path().string())))
            << said[tied];
        EXPECT_TRUE(said[tied].ends_with("own group:1\n")) << said[tied];
    }
    EXPECT_EQ(said[true], said[false]);
    ::signal(SIGUSR1, old_usr1);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);

    struct Case {
        platform::ProcessOptions options;
        std::string error;
    };
    auto const missing = (dir.path() / "missing").string();
    Case const cases[] = {
        {{.argv = {missing}}, "could not start " + missing + ": No such file or directory (os error 2)"},
        {{.argv = {not_executable.string()}},
         "could not start " + not_executable.string() + ": Permission denied (os error 13)"},
        {{.argv = {"/bin/true"}, .cwd = dir.path() / "no-folder"},
         "could not start /bin/true: No such file or directory (os error 2)"},
    };
    for (auto const& c : cases)
        for (bool const tied : {false, true}) {
            auto options = c.options;
            options.ends_with_us = tied;
            auto const started = platform::spawn(options);
            ASSERT_FALSE(started) << c.error;
            EXPECT_EQ(started.error().text, c.error) << (tied ? "tied" : "not tied");
        }
}

TEST(Process, AGroupIsKilledByItsMarkOnlyWhileItsLeaderIsTheProcessMarked) {
    auto child = platform::spawn({.argv = {"/bin/sh", "-c", "sleep 600 & echo $!; wait"}, .err = platform::Stdio::Null});
    ASSERT_TRUE(child) << child.error().text;
    auto const member = read_pids(child->stdout_fd());
    ASSERT_EQ(member.size(), 1u);
    auto const mark = platform::process_mark(child->pid());
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->pid, child->pid());
    EXPECT_FALSE(mark->boot.empty());
    auto later = *mark;
    later.started += 1;
    EXPECT_FALSE(platform::kill_group_led_by(later)) << "a later process of the same id was killed";
    auto elsewhere = *mark;
    elsewhere.boot += "x";
    EXPECT_FALSE(platform::kill_group_led_by(elsewhere));
    auto const member_mark = platform::process_mark(member[0]);
    ASSERT_TRUE(member_mark);
    EXPECT_FALSE(platform::kill_group_led_by(*member_mark)) << "a process that heads no group was taken for a leader";
    EXPECT_FALSE(gone(member[0]));
    EXPECT_TRUE(platform::kill_group_led_by(*mark));
    EXPECT_TRUE(ended_within(member[0], 10s));
    EXPECT_EQ(child->wait_for(30s)->signal, SIGKILL);
    EXPECT_FALSE(platform::process_mark(child->pid()));
}
