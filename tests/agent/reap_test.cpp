// ctest-label: wire
#include "helper/agent-host/src/agent/reap.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/host_log.h"
#include "test_support/run_async.h"
#include "test_support/temp_dir.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

// A stand-in for docker: records every call (one argument a line, then its working folder and PATH)
// and answers from cue files named after the folder's last part (ps) or the project (compose):
// KEY.out is printed, KEY.err goes to standard error, KEY.code is the exit code, and KEY.hang makes
// it wait on a child of its own (whose pid it writes to KEY.pid) that holds the output pipe open.
constexpr char kFakeDocker[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done
  printf 'cwd=%s\npath=%s\n--end--\n' "$(pwd -P)" "$PATH"; } >> "$dir/calls"
case "$1" in
  ps) key=${4##*/} ;;
  compose) key=$3 ;;
  *) key=other ;;
esac
if [ -f "$dir/$key.hang" ]; then sleep 600 & echo $! > "$dir/$key.pid.new"; mv "$dir/$key.pid.new" "$dir/$key.pid"; wait; fi
[ -f "$dir/$key.out" ] && cat "$dir/$key.out"
[ -f "$dir/$key.err" ] && cat "$dir/$key.err" >&2
[ -f "$dir/$key.code" ] && exit "$(cat "$dir/$key.code")"
exit 0
)sh";

constexpr char kFormat[] = R"({{.Label "com.docker.compose.project"}})";

std::mutex g_log_mutex;
std::vector<std::string> g_log;

std::vector<std::string> log_lines() {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

struct Call {
    std::vector<std::string> argv;
    std::string cwd;
    std::string path;
};

void write(fs::path const& file, std::string const& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet); waits up to 20 s.
bool ended(pid_t pid) {
    auto const end = Clock::now() + 20s;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto const close = text.rfind(')');
        if (!stat || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
            text[close + 2] == 'X')
            return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

class ComposeReaping : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] {
            set_log_sink([](std::string_view line) {
                std::lock_guard lock(g_log_mutex);
                g_log.emplace_back(line);
            });
        });
        {
            std::lock_guard lock(g_log_mutex);
            g_log.clear();
        }
        if (char const* path = std::getenv("PATH")) m_saved_path = path;
        if (char const* home = std::getenv("HOME")) m_saved_home = home;
        ::setenv("HOME", (m_dir.path() / "home").c_str(), 1);  // its tool folders come before PATH
        fs::create_directories(bin());
        write(docker(), kFakeDocker);
        ::chmod(docker().c_str(), 0755);
        use_path(bin().string() + ":/usr/bin:/bin");
    }
    void TearDown() override {
        use_path(m_saved_path);
        ::setenv("HOME", m_saved_home.c_str(), 1);
    }

    static void use_path(std::string const& path) { ::setenv("PATH", path.c_str(), 1); }
    // The first tool folder, so that the stand-in beats any docker installed on this computer.
    fs::path bin() const { return m_dir.path() / "home" / ".local" / "bin"; }
    fs::path docker() const { return bin() / "docker"; }
    fs::path folder(std::string const& name) const { return m_dir.path() / "worktrees" / name; }
    void cue(std::string const& key, std::string const& kind, std::string const& bytes) const {
        write(bin() / (key + "." + kind), bytes);
    }
    pid_t hung_pid(std::string const& key) const {
        std::ifstream in(bin() / (key + ".pid"));
        pid_t pid = -1;
        in >> pid;
        return pid;
    }

    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::ifstream in(bin() / "calls");
        Call call;
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--") out.push_back(std::exchange(call, {}));
            else if (line.starts_with("cwd=")) call.cwd = line.substr(4);
            else if (line.starts_with("path=")) call.path = line.substr(5);
            else call.argv.push_back(line);
        }
        return out;
    }

    std::vector<std::string> listing(std::string const& name) const {
        return {"ps", "-a", "--filter", "label=com.docker.compose.project.working_dir=" + folder(name).string(),
                "--format", kFormat};
    }
    static std::vector<std::string> take_down(std::string const& project) {
        return {"compose", "-p", project, "down", "--volumes", "--remove-orphans"};
    }
    static std::string taking_down(std::string const& project) {
        return "[palvenor agent] taking down the " + project + " stack of a removed task worktree";
    }

    static void reap(std::vector<fs::path> folders, ComposeLimits limits = {}) {
        test::run_async([](std::vector<fs::path> f, ComposeLimits l) -> Task<bool> {
            co_await reap_compose_stacks(std::move(f), l);
            co_return true;
        }(std::move(folders), limits), 120s);
    }

    test::TempDir m_dir;
    std::string m_saved_path;
    std::string m_saved_home;
};

TEST_F(ComposeReaping, TakesDownEveryProjectOnceInNameOrderAndLogsFailuresWithoutStopping) {
    ASSERT_EQ(std::string_view(kFormat).size(), 39u);
    // Several containers of one stack, "\r\n" line ends, blanks, padding and a name that is not UTF-8.
    cue("alpha", "out", "web\r\n\r\n  db \nweb\r\ncache\n   \ncaf\xff\nweb");
    cue("cache", "code", "2");
    cue("cache", "err", "\n  no such service: cache  \r\n");
    cue("web", "err", "warning on standard error\n");  // exits 0: no log line
    cue("beta", "out", "ignored\n");
    cue("beta", "code", "1");
    cue("beta", "err", "Cannot connect to the Docker daemon\n");
    cue("gamma", "out", "api\n");
    std::string const odd = "odd\xff";  // a folder name that is not UTF-8, whose listing is empty

    reap({folder("alpha"), folder("beta"), folder(odd), folder("gamma")});

    std::string const replaced = "\xEF\xBF\xBD";
    auto odd_listing = listing("odd");
    odd_listing[3] += replaced;
    std::vector<std::vector<std::string>> const expected = {
        listing("alpha"),     take_down("cache"), take_down("caf" + replaced), take_down("db"),
        take_down("web"),     listing("beta"),    odd_listing,                 listing("gamma"),
        take_down("api"),
    };
    auto const got = calls();
    ASSERT_EQ(got.size(), expected.size());
    auto const temp = fs::canonical(fs::temp_directory_path()).string();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].argv, expected[i]) << "call " << i;
        EXPECT_EQ(got[i].cwd, temp) << "call " << i;
        EXPECT_EQ(got[i].path, child_path()) << "call " << i;
    }

    auto const d = docker().string();
    std::vector<std::string> const log = {
        taking_down("cache"),
        "[palvenor agent] " + d + " compose -p cache down --volumes --remove-orphans: no such service: cache",
        taking_down("caf" + replaced),
        taking_down("db"),
        taking_down("web"),
        "[palvenor agent] " + d + " ps -a --filter label=com.docker.compose.project.working_dir=" +
            folder("beta").string() + " --format " + kFormat + ": Cannot connect to the Docker daemon",
        taking_down("api"),
    };
    EXPECT_EQ(log_lines(), log);
}

TEST_F(ComposeReaping, KillsAHangingDockerAtItsLimitAndGoesOn) {
    cue("slow", "hang", "");
    cue("quick", "out", "two\none\n");
    cue("one", "hang", "");
    cue("one", "code", "1");  // never reached: the kill comes first

    // Limits long enough for a quick command on a loaded machine; the hanging ones would take 600 s.
    auto const start = Clock::now();
    reap({folder("slow"), folder("quick")}, ComposeLimits{.listing = 2s, .take_down = 2s});
    auto const took = Clock::now() - start;

    std::vector<std::vector<std::string>> argvs;
    for (auto const& c : calls()) argvs.push_back(c.argv);
    EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{listing("slow"), listing("quick"), take_down("one"),
                                                            take_down("two")}));
    // A hung command gives no log line of its own.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{taking_down("one"), taking_down("two")}));
    EXPECT_GE(took, 4s) << "both hanging commands ran to their limits";
    EXPECT_LT(took, 100s) << "and were killed there";
    // The whole process group went: the waiting child that held the pipe open too.
    ASSERT_GT(hung_pid("slow"), 0);
    ASSERT_GT(hung_pid("one"), 0);
    EXPECT_TRUE(ended(hung_pid("slow")));
    EXPECT_TRUE(ended(hung_pid("one")));
}

TEST_F(ComposeReaping, RunLoggedFailsSilentlyWhenTheProgramCannotStartOrIsAbandoned) {
    auto const missing = test::run_async([](fs::path p, std::vector<std::string> args) -> Task<std::optional<std::string>> {
        co_return co_await run_logged(1s, std::move(p), std::move(args));
    }(bin() / "no-such-program", {"ps"}));
    EXPECT_FALSE(missing.has_value());

    // A caller that gives up (here once the stand-in is hanging) leaves no child behind.
    cue("stuck", "hang", "");
    auto const pid_file = bin() / "stuck.pid";
    auto hanging = [](fs::path file) -> Task<void> {
        while (!fs::exists(file)) co_await sleep_for(5ms);
    };
    auto const start = Clock::now();
    auto const raced = test::run_async([](fs::path p, std::vector<std::string> args, Task<void> gives_up) -> Task<std::size_t> {
        auto r = co_await (run_logged(300s, std::move(p), std::move(args)) || std::move(gives_up));
        co_return r.index();
    }(docker(), {"compose", "-p", "stuck"}, hanging(pid_file)), 60s);
    EXPECT_EQ(raced, 1u);
    EXPECT_LT(Clock::now() - start, 60s);
    ASSERT_GT(hung_pid("stuck"), 0);
    EXPECT_TRUE(ended(hung_pid("stuck")));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ComposeReaping, NoFoldersOrNoDockerDoesNothing) {
    reap({});
    EXPECT_FALSE(fs::exists(bin() / "calls"));

    test::TempDir empty;
    use_path(empty.path().string());
    reap({folder("alpha")});
    EXPECT_FALSE(fs::exists(bin() / "calls"));
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace palvenor::agent
