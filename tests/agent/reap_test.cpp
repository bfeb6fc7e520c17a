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
#include "test_support/host_log_tap.h"
#include "test_support/processes.h"
#include "test_support/recording_docker.h"
#include "test_support/run_async.h"
#include "test_support/temp_dir.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

constexpr char kFormat[] = R"({{.Label "com.docker.compose.project"}})";

// Guards g_log: the tap's callback writes it and the test body reads it, possibly on different
// threads.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// Returns a copy made under the lock, so a test compares a snapshot and holds no lock while it
// does.
std::vector<std::string> log_lines() {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

class ComposeReaping : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test, but the tap is registered only the first time. Its callback
        // captures nothing and writes to globals alone, so it can outlive the fixture object that
        // registered it.
        static std::once_flag once;
        std::call_once(once, [] {
            test::HostLogTap::add([](std::string_view line) {
                std::lock_guard lock(g_log_mutex);
                g_log.emplace_back(line);
            });
        });
        {
            std::lock_guard lock(g_log_mutex);
            g_log.clear();
        }
        // The values are copied into strings before setenv changes them, because the pointer from
        // getenv need not stay valid after that.
        if (char const* path = std::getenv("PATH")) m_saved_path = path;
        if (char const* home = std::getenv("HOME")) m_saved_home = home;
        ::setenv("HOME", (m_dir.path() / "home").c_str(), 1);  // its tool folders come before PATH
        // HOME is set before this call, since use_path also drops the cached lookups and the next
        // one has to see both new values.
        use_path(bin().string() + ":/usr/bin:/bin");
    }
    void TearDown() override {
        ::setenv("HOME", m_saved_home.c_str(), 1);
        use_path(m_saved_path);
    }

    // The program lookups answer from the new search path and home: none of an earlier one is kept.
    static void use_path(std::string const& path) {
        ::setenv("PATH", path.c_str(), 1);
        forget_program_cache();
    }
    // The first tool folder, so that the stand-in beats any docker installed on this computer.
    fs::path bin() const { return m_dir.path() / "home" / ".local" / "bin"; }
    fs::path docker() const { return m_docker.program(); }
    // Builds the path only. No test here creates the folder, so the reaping has to work from the
    // path text, as it would for a worktree already removed.
    fs::path folder(std::string const& name) const { return m_dir.path() / "worktrees" / name; }
    // The key picks the command that answers: a folder's last component for its listing,
    // "members-" and the project for the query on its containers, and the bare project name for
    // its take-down. The kind is "out", "err", "code" or "hang".
    void cue(std::string const& key, std::string const& kind, std::string const& bytes) const {
        m_docker.cue(key, kind, bytes);
    }
    pid_t hung_pid(std::string const& key) const { return m_docker.hung_pid(key); }
    std::vector<test::DockerCall> calls() const { return m_docker.calls(); }

    std::vector<std::string> listing(std::string const& name) const { return test::RecordingDocker::listing(folder(name)); }
    static std::vector<std::string> members(std::string const& project) { return test::RecordingDocker::members(project); }
    // None of the projects here carries its folder's default name, so none loses its volumes.
    static std::vector<std::string> take_down(std::string const& project) {
        return test::RecordingDocker::take_down(project, false);
    }
    static std::string taking_down(std::string const& project) {
        return "[palvenor agent] taking down the " + project + " stack of a removed task worktree";
    }

    // The folders and limits are passed as parameters, which the coroutine frame keeps for itself;
    // captures would live only in the lambda object.
    static void reap(std::vector<fs::path> folders, ComposeLimits limits = {}) {
        test::run_async([](std::vector<fs::path> f, ComposeLimits l) -> Task<bool> {
            co_await reap_compose_stacks(std::move(f), l);
            co_return true;
        }(std::move(folders), limits), 120s);
    }

    test::TempDir m_dir;
    // Must stay declared after m_dir, whose path its initialiser reads. The folder is the same one
    // that bin() returns.
    test::RecordingDocker m_docker{m_dir.path() / "home" / ".local" / "bin"};
    std::string m_saved_path;
    std::string m_saved_home;
};

// Alpha's output is trimmed, stripped of blank lines, freed of duplicates and sorted, which leaves
// cache, caf with a replacement character, db and web. Sorting is within one folder's listing; the
// folders themselves keep the order they were passed in.
TEST_F(ComposeReaping, TakesDownEveryProjectOnceInNameOrderAndLogsFailuresWithoutStopping) {
    // 26 characters of label name, 2 quotes, 6 for .Label, a space and 4 braces make 39.
    ASSERT_EQ(std::string_view(kFormat).size(), 39u);
    // Several containers of one stack, "\r\n" line ends, blanks, padding and a name that is not UTF-8.
    cue("alpha", "out", "web\r\n\r\n  db \nweb\r\ncache\n   \ncaf\xff\nweb");
    cue("cache", "code", "2");
    cue("cache", "err", "\n  no such service: cache  \r\n");
    cue("web", "err", "warning on standard error\n");  // exits 0: no log line
    // The exit code of 1 makes the listing's output void, so no project called "ignored" is
    // queried or taken down.
    cue("beta", "out", "ignored\n");
    cue("beta", "code", "1");
    cue("beta", "err", "Cannot connect to the Docker daemon\n");
    cue("gamma", "out", "api\n");
    std::string const odd = "odd\xff";  // a folder name that is not UTF-8, whose listing is empty

    reap({folder("alpha"), folder("beta"), folder(odd), folder("gamma")});

    std::string const replaced = "\xEF\xBF\xBD";
    auto odd_listing = listing("odd");
    // Element 3 is the label filter, after ps, -a and --filter. It ends with the folder path, so
    // appending the replacement character's three bytes stands for the \xff byte.
    odd_listing[3] += replaced;
    std::vector<std::vector<std::string>> const expected = {
        listing("alpha"),   members("cache"), take_down("cache"), members("caf" + replaced), take_down("caf" + replaced),
        members("db"),      take_down("db"),  members("web"),     take_down("web"),          listing("beta"),
        odd_listing,        listing("gamma"), members("api"),     take_down("api"),
    };
    auto const got = calls();
    // Stops the test on a differing count, as the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), expected.size());
    // Docker runs in the temporary directory, not in the removed worktree. The path is made
    // canonical because it is compared as text and may lead through a symlink.
    auto const temp = fs::canonical(fs::temp_directory_path()).string();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].argv, expected[i]) << "call " << i;
        EXPECT_EQ(got[i].cwd, temp) << "call " << i;
        EXPECT_EQ(got[i].path, child_path()) << "call " << i;
    }

    auto const d = docker().string();
    std::vector<std::string> const log = {
        taking_down("cache"),
        "[palvenor agent] " + d + " compose -p cache down --remove-orphans: no such service: cache",
        taking_down("caf" + replaced),
        taking_down("db"),
        taking_down("web"),
        "[palvenor agent] " + d + " ps -a --filter label=com.docker.compose.project.working_dir=" +
            folder("beta").string() + " --format " + kFormat + ": Cannot connect to the Docker daemon",
        taking_down("api"),
    };
    EXPECT_EQ(log_lines(), log);
}

// A stack goes only if each of its containers names a removed folder. Its volumes go too only when
// the project has the folder's default name, as shop_lane2 has for Shop_Lane.2.
TEST_F(ComposeReaping, TakesDownOnlyStacksWhollyFromRemovedFoldersAndVolumesOnlyOfTheDefaultName) {
    auto const lane = folder("Shop_Lane.2");
    auto const other = folder("lane-b");
    cue("Shop_Lane.2", "out", "shop_lane2\nshared\nnamed\nunlabelled\nunlisted\nacross\n");
    cue("members-shared", "out", lane.string() + "\n/home/me/shop\n");  // also runs from the main checkout
    // The second line is empty and counts as a container of unknown origin, which keeps the stack.
    // In a project listing, blank lines are just skipped.
    cue("members-unlabelled", "out", lane.string() + "\n\n");           // a container without the folder label
    cue("members-unlisted", "out", "ignored\n");
    // When the query fails, nobody knows whose containers these are, so the stack stays and the
    // failure is logged.
    cue("members-unlisted", "code", "1");
    cue("members-across", "out", other.string() + "\n" + lane.string() + "\n");  // both folders go

    reap({lane, other});

    using test::RecordingDocker;
    auto const down = [](std::string const& p, bool volumes) { return RecordingDocker::take_down(p, volumes); };
    EXPECT_EQ(m_docker.argvs(), (std::vector<std::vector<std::string>>{
                                    RecordingDocker::listing(lane), members("across"), down("across", false),
                                    members("named"), down("named", false), members("shared"), members("shop_lane2"),
                                    down("shop_lane2", true), members("unlabelled"), members("unlisted"),
                                    RecordingDocker::listing(other)}));
    auto const log = log_lines();
    // Three take-downs and one failed query. The stacks that are kept, shared and unlabelled, add
    // no line.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], taking_down("across"));
    EXPECT_EQ(log[1], taking_down("named"));
    EXPECT_EQ(log[2], taking_down("shop_lane2"));
    EXPECT_TRUE(log[3].ends_with("label=com.docker.compose.project=unlisted --format "
                                 "{{.Label \"com.docker.compose.project.working_dir\"}}: "))
        << log[3];

    struct Case {
        char const* folder;
        char const* name;
    };
    // The last path component is lowercased, and a space, a dot or a non-ASCII byte is dropped; a
    // trailing slash does not matter. The last literal is split because the \x9C escape would
    // otherwise take in the "be" that follows.
    Case const cases[] = {
        {"/w/shop.worktrees/lane-e71fa2190541", "lane-e71fa2190541"},
        {"/w/shop.worktrees/Feature-Login_2/", "feature-login_2"},
        {"/w/My Repo.v2", "myrepov2"},
        {"/w/\xC3\x9C" "ber", "ber"},
    };
    for (auto const& c : cases) EXPECT_EQ(compose_default_project_name(c.folder), c.name) << c.folder;
}

// The listing of slow and the take-down of one both hang. Each costs its own 2 s limit, hence the
// lower bound of 4 s, and the work still moves on to quick and then to two.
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
    EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{listing("slow"), listing("quick"), members("one"),
                                                            take_down("one"), members("two"), take_down("two")}));
    // A hung command gives no log line of its own.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{taking_down("one"), taking_down("two")}));
    EXPECT_GE(took, 4s) << "both hanging commands ran to their limits";
    EXPECT_LT(took, 100s) << "and were killed there";
    // The whole process group went: the waiting child that held the pipe open too.
    ASSERT_GT(hung_pid("slow"), 0);
    // Only a positive pid names a single process, so this is checked before asking whether it has
    // ended.
    ASSERT_GT(hung_pid("one"), 0);
    EXPECT_TRUE(test::process_ended(hung_pid("slow")));
    EXPECT_TRUE(test::process_ended(hung_pid("one")));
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
        // The first side to finish cancels the other. Index 1 means the waiting side won, so
        // run_logged ended by cancellation and not by its 300 s limit.
        auto r = co_await (run_logged(300s, std::move(p), std::move(args)) || std::move(gives_up));
        co_return r.index();
    }(docker(), {"compose", "-p", "stuck"}, hanging(pid_file)), 60s);
    EXPECT_EQ(raced, 1u);
    EXPECT_LT(Clock::now() - start, 60s);
    ASSERT_GT(hung_pid("stuck"), 0);
    EXPECT_TRUE(test::process_ended(hung_pid("stuck")));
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
