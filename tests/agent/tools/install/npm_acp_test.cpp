// ctest-label: tools
// The npm adapter install with a recording `npm` that ends, hangs, floods or grows as each case asks
// (the real npm runs in the preparation tests), and the order in which the install decides there is
// nothing to do.
#include "helper/agent-host/src/tools/install/npm_acp.h"

#include <signal.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/installed.h"
#include "platform/process.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/wire.h"
#include "tests/agent/tools/tool_bench.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Tests the npm adapter install on two levels: npm_install_adapter with an npm given to it, and
// ensure_npm_adapter, which first decides whether there is anything to install. A shell script
// takes npm's place; it notes its arguments and picks its behaviour from NPM_PLAN, which therefore
// has to be in the environment before the script starts. The checks then compare the error, the
// log, the progress stages, the processes and the folder left behind. The version in this spec
// recurs in the expected messages and folder names, such as codex-2.8.0, and they have to change
// together.
constexpr char const* kCodexSpec = "@agentclientprotocol/codex-acp@2.8.0";

// An `npm` that notes its arguments (one per line) and then does what $NPM_PLAN says.
struct RecordingNpm {
    // The parameter is moved into the member of the same name, so the body has to say this->dir;
    // plain dir would be the emptied parameter.
    explicit RecordingNpm(fs::path dir) : dir(std::move(dir)) {
        // The script counts on the installer's argument order: $7 is the folder after --prefix and
        // $8 the package spec. It sets PATH itself, so that head, tr and sleep are found whatever
        // search path the installer passes on. The "stall" plan writes its own process id and that
        // of its child beside the script and not under the prefix, so the install folder does not
        // grow. The "grow" plan adds a file there about every 0.1 s until it is killed.
        test::write_file(program(), R"(#!/bin/sh
PATH=/usr/bin:/bin
for a in "$@"; do echo "$a"; done > ")" + (this->dir / "npm.args").string() + R"("
prefix="$7"
case "$NPM_PLAN" in
  lines) printf 'one\ntwo\r\nthree\nfour\nfive\n' >&2; exit 1 ;;
  blank) printf '\nb\nc\nd\n' >&2; exit 1 ;;
  silent) exit 1 ;;
  flood) printf 'boom\n' >&2; head -c 1048576 /dev/zero | tr '\0' x >&2; exit 1 ;;
  nothing) exit 0 ;;
  notarget) printf '%s\n' 'npm error code ETARGET' "npm error notarget No matching version found for $8." \
      'npm error notarget In most cases you or one of your dependencies are requesting' \
      'npm error A complete log of this run can be found in: /tmp/x.log' >&2; exit 1 ;;
  notarget-old) printf '%s\n' 'npm ERR! code ETARGET' "npm ERR! notarget No matching version found for $8." >&2
      exit 1 ;;
  refused) printf '%s\n' 'npm error code ECONNREFUSED' 'npm error syscall connect' 'npm error errno ECONNREFUSED' \
      'npm error FetchError: request to http://127.0.0.1:9/x failed, reason: connect ECONNREFUSED 127.0.0.1:9' >&2
      exit 1 ;;
  dns) printf '%s\n' 'npm error code ENOTFOUND' 'npm error syscall getaddrinfo' \
      'npm error network request to https://registry.example/x failed, reason: getaddrinfo ENOTFOUND registry.example' >&2
      exit 1 ;;
  timedout) printf '%s\n' 'npm ERR! code ETIMEDOUT' \
      'npm ERR! network request to https://registry.example/x failed, reason: connect ETIMEDOUT' >&2; exit 1 ;;
  other-network) printf '%s\n' 'npm error code EWHATEVER' \
      'npm error network This is a problem related to network connectivity.' >&2; exit 1 ;;
  missing) printf '%s\n' 'npm error code E404' 'npm error 404 Not Found - GET http://127.0.0.1:9/x' >&2
      echo 'on standard output'; exit 1 ;;
  stall) echo $$ > ")" + (this->dir / "npm.pid").string() + R"("
      sleep 600 & echo $! > ")" + (this->dir / "sleeper.pid").string() + R"("; wait ;;
  grow) i=0; while :; do i=$((i+1)); echo "$i" > "$prefix/grown.$i"; sleep 0.1; done ;;
  ok) mkdir -p "$prefix/node_modules/.bin"; printf '#!/bin/sh\n' > "$prefix/node_modules/.bin/codex-acp"
      chmod +x "$prefix/node_modules/.bin/codex-acp"; exit 0 ;;
esac
)", true);
    }
    fs::path program() const { return dir / "npm"; }
    // Reads back one argument per line, as the script wrote them; an empty list means that the
    // script never ran.
    Strings args() const {
        Strings out;
        std::ifstream in(dir / "npm.args");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path dir;
};

struct NpmBench {
    NpmBench() : npm(tools.bench.dir() / "npm-bin") {}
    // Asks the program's own function for the folder, which is named after brand and version:
    // codex-2.8.0 for this spec.
    fs::path folder() const { return adapter_install_dir(tools.home(), "codex", kCodexSpec); }
    std::expected<fs::path, Error> install(char const* plan, ToolSetupLimits limits = quick()) {
        // The variable is set only for this call. That is enough, because the install returns when
        // npm is done and npm inherits the environment when it starts.
        test::ScopedEnv chosen("NPM_PLAN", plan);
        return npm_install_adapter(NpmInstall{.npm = npm.program(),
                                              .folder = folder(),
                                              .brand = "codex",
                                              .package = kCodexSpec,
                                              .expected_size = adapter_download_size("codex"),
                                              .progress = stages.callback()},
                                   limits);
    }
    static ToolSetupLimits quick() {
        ToolSetupLimits l;
        l.npm_poll = 50ms;
        // Long enough that a slow computer is not taken for a stall; the tests about limits set
        // shorter ones.
        l.npm_stall = 20s;
        return l;
    }
    // Has to be declared before npm: members are built in this order, and npm's folder is taken
    // from this bench.
    test::ToolBench tools;
    RecordingNpm npm;
    test::Stages stages;
};

// What npm wrote, after the line that says what failed, as the host's log holds it.
Strings npm_lines_logged(Strings const& logged) {
    Strings out;
    // The prefix is 15 characters long with its blank, so "[palvenor npm] one" gives "one", and an
    // empty line from npm stays in the list as an empty string.
    for (auto const& line : logged)
        if (line.starts_with("[palvenor npm] ")) out.push_back(line.substr(15));
    return out;
}

TEST(NpmInstall, FailuresByHowNpmEnds) {
    // The message for output that names no known cause; it sends the reader to the log, which
    // holds what npm wrote.
    std::string const other = "npm_failed:npm could not install @agentclientprotocol/codex-acp@2.8.0: see the helper's log";
    struct Case {
        char const* plan;
        std::string error;
        Strings logged;  // npm's lines in the host's log; {"*"}: not looked at
        bool folder_kept;
    };
    // A missing version and an unreachable registry get messages of their own, under the older
    // "npm ERR!" prefix as well as the newer "npm error". A network failure with an unknown code
    // is reported by that code, as EWHATEVER shows, while E404 is neither and falls back to the
    // general message. In "lines" the carriage return after "two" is dropped, and in "blank" the
    // empty first line is kept. "nothing" ends with exit code 0 and still fails, since the command
    // is not there.
    Case const cases[] = {
        {"notarget", "npm_failed:npm has no version 2.8.0 of @agentclientprotocol/codex-acp", {"*"}, false},
        {"notarget-old", "npm_failed:npm has no version 2.8.0 of @agentclientprotocol/codex-acp", {"*"}, false},
        {"refused", "npm_failed:could not reach the npm registry: connection refused", {"*"}, false},
        {"dns", "npm_failed:could not reach the npm registry: host not found (DNS)", {"*"}, false},
        {"timedout", "npm_failed:could not reach the npm registry: timed out", {"*"}, false},
        {"other-network", "npm_failed:could not reach the npm registry: EWHATEVER", {"*"}, false},
        {"missing", other,
         {"npm error code E404", "npm error 404 Not Found - GET http://127.0.0.1:9/x", "on standard output"}, false},
        {"lines", other, {"one", "two", "three", "four", "five"}, false},  // the whole of it
        {"blank", other, {"", "b", "c", "d"}, false},
        {"silent", other, {}, false},
        {"flood", other, {"*"}, false},  // a megabyte on standard error never blocks npm
        {"nothing", "npm_failed:the adapter package has no codex-acp command", {}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plan);
        NpmBench b;
        // Empties the log, so that the first line read below belongs to this case.
        test::HostLogs::get().take();
        auto const done = b.install(c.plan);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, c.error);
        auto const logged = test::HostLogs::get().take();
        if (c.folder_kept) {
            // npm itself reported success here, so there is no output of a failed run to log.
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged.front(), "[palvenor agent] npm could not install @agentclientprotocol/codex-acp@2.8.0 (exit "
                                      "code 1); what it wrote:");
            if (c.logged != Strings{"*"}) EXPECT_EQ(npm_lines_logged(logged), c.logged);
        }
        // The installer writes package.json itself, so the file tells whether the folder was kept
        // or removed.
        EXPECT_EQ(fs::exists(b.folder() / "package.json"), c.folder_kept);
        EXPECT_FALSE(fs::exists(b.folder() / ".installed"));
    }
}

// A failed install takes its traces away: the lock file and the folders made for it; what an earlier
// install left beside them stays, and a later install of the same folder locks it again.
TEST(EnsureNpmAdapter, AFailedInstallLeavesNoLockFileAndNoFolderItMade) {
    for (bool const earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "beside an installed Claude Code adapter" : "in a new home");
        test::ToolBench b;
        // Placed on the bench's search path, because ensure_npm_adapter looks for npm itself and
        // is not handed one.
        RecordingNpm npm(b.bench.bin());
        auto const adapters = b.home() / "acp-adapters";
        if (earlier) test::write_file(adapters / "claude-0.109.0" / ".installed", "x");
        // Covers the whole bench folder except its bin folder, where the script notes its
        // arguments on each run and would make the listings differ.
        auto const listing = [&] {
            Strings out;
            // With an error code the walk ends quietly, where it would otherwise throw, if an
            // entry vanishes under it.
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(b.bench.dir(), ec); !ec && it != fs::end(it); it.increment(ec))
                if (!it->path().string().starts_with(b.bench.bin().string())) out.push_back(it->path().string());
            std::sort(out.begin(), out.end());
            return out;
        };
        // Taken after the script and the earlier adapter are in place, so any difference comes
        // from the install.
        auto const before = listing();
        test::ScopedEnv plan("NPM_PLAN", "lines");
        b.bench.forget_lookups();
        auto const done = b.bench.run(ensure_npm_adapter("codex", "", nullptr, b.bench.state), 60s);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().text.starts_with("npm_failed:npm could not install ")) << done.error().text;
        // In the new home this means that even the acp-adapters folder is gone again.
        EXPECT_EQ(listing(), before);
        // Overrides the plan above for the rest of this pass. Both are undone in reverse order at
        // its end.
        test::ScopedEnv ok("NPM_PLAN", "ok");
        auto const again = b.bench.run(ensure_npm_adapter("codex", "", nullptr, b.bench.state), 60s);
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_TRUE(fs::exists(adapters / ".codex-2.8.0.lock"));  // an install that came to something keeps it
    }
}

TEST(NpmInstall, AStallOrTheTimeLimitStopsNpmAndItsGroup) {
    {
        NpmBench b;
        auto limits = NpmBench::quick();
        // The script writes nothing into the install folder, so 300 ms without growth are soon
        // over.
        limits.npm_stall = 300ms;
        auto const stalled = b.install("stall", limits);
        EXPECT_EQ(stalled.error().text, "adapter_download_stalled");
        EXPECT_TRUE(is(stalled.error(), InstallFailure::AdapterDownloadStalled));
        EXPECT_FALSE(fs::exists(b.folder()));
        pid_t sleeper = 0;
        std::ifstream(b.npm.dir / "sleeper.pid") >> sleeper;
        // Makes sure that the script got as far as starting its child; otherwise the check below
        // would wait for no real process.
        ASSERT_GT(sleeper, 0);
        // The sleeper is npm's child and would sleep for 600 s. Stopping npm alone would leave it
        // running, so its end shows that the whole group was stopped. The wait is there because a
        // process does not vanish the moment it is signalled.
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(sleeper); }, 30s));
    }
    NpmBench b;
    auto limits = NpmBench::quick();
    limits.npm_stall = 2s;  // a folder that keeps growing never stalls
    // The shorter of the two limits, so the run ends on the total time.
    limits.npm_total = 800ms;
    auto const timed_out = b.install("grow", limits);
    EXPECT_EQ(timed_out.error().text, "adapter_download_timeout");
    EXPECT_TRUE(is(timed_out.error(), InstallFailure::AdapterDownloadTimeout));
    EXPECT_FALSE(fs::exists(b.folder()));
    // The growth seen before the limit was reported as progress.
    EXPECT_FALSE(b.stages.of("installing_adapter").empty());
}

// The process id a stand-in wrote to `file`; 0 while there is none.
pid_t pid_in(fs::path const& file) {
    // Stays 0 if the file is absent or still empty, so a caller that polls simply asks again.
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// The installer's part of the test below, run in a process of its own: an install that only a kill
// ends, and on standard output what it came to should it end otherwise.
void run_installer(fs::path const& npm, fs::path const& folder) {
    ToolSetupLimits limits;
    limits.npm_poll = 50ms;
    // Both limits lie far beyond the 120 s the test waits, so neither can end npm before the kill
    // does.
    limits.npm_stall = 10min;
    limits.npm_total = 10min;
    auto const done = npm_install_adapter(
        NpmInstall{.npm = npm, .folder = folder, .brand = "codex", .package = kCodexSpec}, limits);
    std::printf("the install ended: %s\n", done ? done->c_str() : done.error().text.c_str());
    // Flushed at once, so the line is not lost in a buffer if the kill comes right after it.
    std::fflush(stdout);
}

// The install runs in a process of its own, this program started again for this one test, which is
// killed with SIGKILL once npm has started its child.
TEST(NpmInstall, NpmAndItsGroupEndWithTheProcessThatRunsThem) {
    // The variable is set just for the copy started below. The copy takes this branch and returns;
    // without it, it would start a further copy of itself, and so on.
    if (char const* npm = std::getenv("PALVENOR_NPM_INSTALLER")) {
        run_installer(npm, std::getenv("PALVENOR_NPM_INSTALLER_FOLDER"));
        return;
    }
    NpmBench b;
    platform::ProcessOptions options;
    // The link names the running test program, and the filter limits the copy to this one test.
    options.argv = {fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=NpmInstall.NpmAndItsGroupEndWithTheProcessThatRunsThem"};
    // The copy gets the full environment plus three entries. NPM_PLAN is among them because
    // NpmBench::install, which sets it elsewhere, is not used here.
    auto env = platform::current_environment();
    platform::env_set(env, "PALVENOR_NPM_INSTALLER", b.npm.program().string());
    platform::env_set(env, "PALVENOR_NPM_INSTALLER_FOLDER", b.folder().string());
    platform::env_set(env, "NPM_PLAN", "stall");
    options.env = std::move(env);
    options.ends_with_us = true;  // should this test die, its installer goes with it
    auto installer = platform::spawn(options);
    ASSERT_TRUE(installer) << installer.error().text;
    pid_t const installer_pid = installer->pid();

    // The watch's stop kills the installer's group (the installer alone: npm has a group of its own).
    pid_t sleeper = 0;
    platform::WatchOptions watching;
    watching.limit = 120s;
    watching.tick_every = 10ms;
    watching.tick = [&] {
        sleeper = pid_in(b.npm.dir / "sleeper.pid");
        // True keeps the watch going. Once the child's process id can be read this turns false,
        // and the watch stops the installer, so the kill never comes before npm is fully under
        // way.
        return sleeper <= 0;
    };
    auto const watched = platform::watch(*installer, watching);
    // A code below zero means that a signal ended the process.
    auto const ended = watched.status.code >= 0 ? fmt::format("exit code {}", watched.status.code)
                                                : fmt::format("signal {}", watched.status.signal);
    auto const said = fmt::format("the installer (pid {}) {} ({}); it wrote:\n{}{}", installer_pid,
                                  watched.end == platform::WatchEnd::Exited     ? "ended before npm started its child"
                                  : watched.end == platform::WatchEnd::TimedOut ? "ran 120 s without npm starting its child"
                                  : watched.end == platform::WatchEnd::Lost     ? "could not be watched: " + watched.error
                                                                                : "was killed",
                                  ended, watched.out, watched.err);
    // Any other end means that npm's child was never seen, and the checks below would have nothing
    // to look at.
    ASSERT_EQ(watched.end, platform::WatchEnd::Stopped) << said;
    // SIGKILL cannot be caught, so the installer had no chance to stop npm itself; whatever ends
    // npm has to work without its help.
    EXPECT_EQ(watched.status.signal, SIGKILL) << said;

    pid_t const npm = pid_in(b.npm.dir / "npm.pid");
    ASSERT_GT(npm, 0);
    EXPECT_TRUE(test::process_ended(npm, 60s)) << "npm (pid " << npm << ") runs on a minute after the installer's kill";
    EXPECT_TRUE(test::process_ended(sleeper, 60s))
        << "npm's child (pid " << sleeper << ") runs on a minute after the installer's kill";
    if (auto const leader = platform::process_mark(npm)) platform::kill_group_led_by(*leader);
    // Signalled only while it still exists, as the number of an ended process can be given to
    // another one.
    if (!test::process_gone(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(NpmInstall, SuccessMarksTheFolderAndSweepsTheBrandsOthers) {
    NpmBench b;
    auto const parent = b.folder().parent_path();
    // A leftover without a marker: the install has to clear it and not build on top of it.
    test::write_file(b.folder() / "half-way", "left by an earlier install");
    for (auto const* other : {"codex-2.7.0", "codex-latest", "claude-0.109.0"}) test::write_file(parent / other / "x", "x");
    // Has the brand's prefix but is a plain file, so the sweep must pass it by.
    test::write_file(parent / "codex-notes", "kept");
    test::write_file(b.tools.bench.dir() / "elsewhere" / "target" / "x", "x");
    // Has the brand's prefix too, but is a link to a folder elsewhere. A sweep that followed it
    // would delete files outside the adapters' folder.
    fs::create_directory_symlink(b.tools.bench.dir() / "elsewhere" / "target", parent / "codex-x");

    auto const done = b.install("ok");
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(*done, b.folder() / "node_modules" / ".bin" / "codex-acp");
    // The script reads its seventh and eighth argument by position, so a change to this list has
    // to be made there too.
    EXPECT_EQ(b.npm.args(), (Strings{"install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error", "--prefix",
                                     b.folder().string(), kCodexSpec}));
    // The marker holds the full package spec, not just the version.
    EXPECT_EQ(test::read_text(b.folder() / ".installed"), kCodexSpec);
    EXPECT_FALSE(fs::exists(b.folder() / "half-way"));
    // Pins the length of the file the installer writes, so a change to its text needs a new number
    // here.
    EXPECT_EQ(test::read_text(b.folder() / "package.json").size(), 57u);
    auto const reports = b.stages.of("installing_adapter");
    ASSERT_FALSE(reports.empty());  // the final one at least, grown or not
    // The last report has to match the size measured now, so it cannot be one taken while npm was
    // still writing.
    EXPECT_EQ(reports.back().detail["bytes"], folder_size(b.folder()));
    // Comes from the expected size that the bench passes in for this brand.
    EXPECT_EQ(reports.back().detail["size_mb"], 118);

    Strings left;
    for (auto const& e : fs::directory_iterator(parent)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Gone are codex-2.7.0 and codex-latest. The other brand's folder, the file and the link
    // remain.
    EXPECT_EQ(left, (Strings{"claude-0.109.0", "codex-2.8.0", "codex-notes", "codex-x"}) );
    EXPECT_TRUE(fs::exists(b.tools.bench.dir() / "elsewhere" / "target" / "x"));  // a link is no folder to sweep
}

TEST(NpmInstall, ANpmThatCannotStartKeepsTheFolder) {
    NpmBench b;
    auto const done = npm_install_adapter(NpmInstall{.npm = b.npm.dir / "missing-npm",
                                                     .folder = b.folder(),
                                                     .brand = "codex",
                                                     .package = kCodexSpec},
                                          NpmBench::quick());
    ASSERT_FALSE(done);
    // Error 2 is ENOENT, the system's answer to starting a program that does not exist.
    EXPECT_EQ(done.error().text, "could not start npm: No such file or directory (os error 2)");
    Strings left;
    for (auto const& e : fs::directory_iterator(b.folder())) left.push_back(e.path().filename().string());
    // package.json is written before npm is started, so it is there although npm never ran. No
    // marker lies beside it, so the folder does not count as installed.
    EXPECT_EQ(left, Strings{"package.json"});
}

TEST(EnsureNpmAdapter, FindsNothingToDoBeforeItInstalls) {
    struct Case {
        char const* brand;
        char const* configured;
        // Left empty when a case needs nothing prepared; calling an empty std::function would
        // throw, hence the test for it in the loop.
        std::function<void(test::ToolBench&)> arrange;
        char const* error;  // nullptr: success
        InstallFailure kind{};  // the error's
    };
    auto no_runtime_offered = [](test::ToolBench& b) {
        // With this sources file the runtime step ends in node_unsupported, so a case that gets
        // that far shows it at once and downloads nothing.
        test::write_file(b.home() / std::string(kToolSourcesFile), R"({"node_dist": ""})");
    };
    // The cases follow the ways to need no install: a brand without an npm adapter, a configured
    // program, the adapter's command on the search path, and npx there. The blank setting falls
    // through all of these and reaches the runtime step, which its error proves.
    Case const cases[] = {
        {"cursor", "", {}, nullptr},
        {"codex", "/nowhere/codex-acp", {}, nullptr},  // a configured program is used, found or not
        {"codex", " \t", no_runtime_offered, "node_unsupported",
         InstallFailure::NodeUnsupported},  // blanks are no configured program
        {"codex", "", [](auto& b) { test::write_file(b.bench.bin() / "codex-acp", "#!/bin/sh\n", true); }, nullptr},
        {"codex", "", [](auto& b) { test::write_file(b.bench.bin() / "npx", "#!/bin/sh\n", true); }, nullptr},
        {"claude", "",
         [&](test::ToolBench& b) {
             // The distribution is ruled out here as well, yet the error is npm_missing: an
             // installed runtime is taken up before a download is considered, and the lack of npm
             // is noticed after that.
             no_runtime_offered(b);
             auto const dir = node_runtime_dir(b.home(), node_platform()->platform);
             test::write_file(dir / "bin" / "node", "#!/bin/sh\n", true);  // a runtime without npm
             test::write_file(node_runtime_root(b.home()) / ".installed", "24.22.2");
         },
         "npm_missing", InstallFailure::NpmMissing},
    };
    for (auto const& c : cases) {
        test::ToolBench b;
        if (c.arrange) c.arrange(b);
        auto const done = b.bench.run(ensure_npm_adapter(c.brand, c.configured, nullptr, b.bench.state));
        // A success is turned into "ok", so one comparison covers both outcomes and a failure
        // prints the unexpected error.
        EXPECT_EQ(done ? std::string("ok") : done.error().text, c.error ? c.error : "ok") << c.brand << " " << c.configured;
        if (!done) EXPECT_TRUE(is(done.error(), c.kind)) << c.brand << " " << c.configured;
        EXPECT_FALSE(fs::exists(b.home() / "acp-adapters")) << c.brand;  // nothing installed
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
