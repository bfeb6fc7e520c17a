// ctest-label: cli actions
// A real `run` against the fake workspace with actions that write one line of 150 MB: how much the
// run takes in memory for it at its peak, and how each job ends.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "fakes/workspace.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/src/actions/action_output.h"
#include "helper/src/home/config.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/real_python.h"
#include "test_support/temp_dir.h"
#include "platform/http.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using json::Value;

namespace PALVENOR_TEST_UNIT {

constexpr std::uint64_t kLineBytes = 150'000'000;

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
std::uint64_t status_kib(pid_t pid, std::string const& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// Actions that write 150 MB on one line a megabyte at a time, never holding the line themselves.
void write_long_line_actions(std::filesystem::path const& folder) {
    test::write_file(folder / "long.py", fmt::format(R"(
import os
import palvenor.actions
from palvenor import action

MB = b"x" * 1000000

def write(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]

def line(fd, head=b"", tail=b""):
    write(fd, head)
    for _ in range({}):
        write(fd, MB)
    write(fd, tail)

@action
def text_out(run):
    palvenor.actions._channel.flush()
    line(palvenor.actions._channel.fileno())
    os._exit(0)

@action
def result_out(run):
    palvenor.actions._channel.flush()
    line(palvenor.actions._channel.fileno(), b'{{"type": "result", "outputs": {{"text": "', b'"}}}}\n')
    os._exit(0)

@action
def text_err(run):
    line(2)
    os._exit(1)
)",
                                                     kLineBytes / 1'000'000));
}

TEST(CliRunOutput, ALineOf150MBTakesAtMostTheLineLimitAndEachJobEndsAsItsLineSays) {
    test::TempDir home;
    test::TempDir agents;
    test::RecordingSystemctl systemctl;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const folder = test::write_pairing(home.path(), ws.address(), ws.add_helper("pvh_long"), "pvh_long");
    ASSERT_TRUE(helper::save_computer(home.path(), helper::Computer{.python = {test::real_python()}}));
    write_long_line_actions(folder / "actions");
    ws.add_job(Value{{"id", "warm-up"}, {"title", "Warm up"}, {"action", "nothing-here"}});

    platform::ProcessOptions options;
    options.argv = {test::helper_program().string(), "run"};
    options.env = test::HelperEnv{.home = home.path(),
                                  .path_first = systemctl.dir(),
                                  .extra = {{"PALVENOR_AGENT_HOST_HOME", agents.path().string()}}}
                      .entries();
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Null;
    auto run = platform::spawn(options).value();
    ASSERT_TRUE(ws.wait_for_finish("warm-up", 60s)) << "the run took no job";

    auto const too_long = fmt::format("The action's answer is longer than {}, the longest line the helper reads",
                                      platform::byte_size_text(helper::kOutputLineLimit));
    struct Case {
        std::string action;
        std::string error_start;
    };
    Case const cases[] = {
        {"text_out", "The action ended without an answer (exit code: 0)"},
        {"result_out", too_long},
        {"text_err", "The action ended without an answer (exit code: 1): xxxxxxxx"},
    };
    // The most the run may take for one such line: the limit, and a few MiB for everything else (with
    // AddressSanitizer also its shadow of the line's bytes and its own bookkeeping).
    std::uint64_t allowed_kib = helper::kOutputLineLimit / 1024 + 8 * 1024;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    allowed_kib += helper::kOutputLineLimit / 8 / 1024 + 4 * 1024;
#endif
#endif
    for (auto const& c : cases) {
        // The peak counted from what the run holds now (written "5", the system starts it anew).
        auto const before = status_kib(run.pid(), "VmRSS");
        std::ofstream(fmt::format("/proc/{}/clear_refs", run.pid())) << "5";
        ws.add_job(Value{{"id", c.action}, {"title", "Long line"}, {"action", c.action}, {"inputs", Value::object()}});
        auto const finish = ws.wait_for_finish(c.action, 120s);
        auto const peak = status_kib(run.pid(), "VmHWM");
        ASSERT_TRUE(finish) << c.action << " was not finished";
        EXPECT_EQ(finish->value("status", std::string()), "failed") << c.action;
        auto const error = finish->value("error", std::string());
        EXPECT_TRUE(error.starts_with(c.error_start)) << c.action << ": " << error.substr(0, 200);
        ASSERT_GT(before, 0u);
        EXPECT_LE(peak - before, allowed_kib) << c.action << ": the run took " << (peak - before) / 1024 << " MiB more";
    }
    ::kill(run.pid(), SIGTERM);
    ASSERT_TRUE(run.wait_for(60s));

    // The log kept the text line's start and says how much of it it left out, counted as the cut of
    // the whole line counts.
    auto const log = test::read_text(home.path() / "helper.log");
    auto const mark = log.find("x ... (");
    ASSERT_NE(mark, std::string::npos) << log.substr(0, 2000);
    auto const line_start = log.rfind('\n', mark) + 1;
    auto const text_start = log.find("]   x", line_start);
    ASSERT_LT(text_start, mark);
    auto const prefix = text_start + 4 - line_start;   // "HH:MM:SS [folder]   "
    EXPECT_EQ(mark + 1 - line_start, agent::kLogLineLimit);
    EXPECT_EQ(std::stoull(log.substr(mark + 7)), prefix + kLineBytes - agent::kLogLineLimit);
}

}  // namespace
