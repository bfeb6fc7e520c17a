// ctest-label: files
#include "helper/src/home/log.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "helper/agent-host/src/base/host_log.h"
#include "platform/files.h"
#include "test_support/own_process.h"
#include "test_support/temp_dir.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Checks how the log file rotates at 8 MiB, how lines get a clock, a thread tag and escaped
// control characters, and how overlong lines are cut. The rotation tests grow a file to an exact
// size in a temporary home, open the log there, and read back helper.log and helper.log.1. The
// later tests use the process-wide log, so each reruns itself in a process of its own, and the
// order of opening, tagging and filling the sink decides what the file must hold.
void make_file(fs::path const& path, std::uint64_t size) {
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// Skips the filler before `from`, so a failure message shows the written text and not megabytes of
// it. A `from` past the end of the file makes substr throw.
std::string tail_of(fs::path const& path, std::uint64_t from) {
    auto text = *platform::read_file(path);
    return text.substr(static_cast<std::size_t>(from));
}

// Used with regex_match, so the note must be the whole text checked, with its newline. The clock
// is matched by shape only, since the time of the run is unknown.
std::regex const kNoteKept(R"(\d\d:\d\d:\d\d The log reached 8 MiB: the lines before this are in helper\.log\.1\.\n)");


TEST(Log, RotatesAtTheLimit) {
    struct Case {
        std::uint64_t size;
        bool rotates;
    };
    // 8388608 is 8 * 1024 * 1024. A file one byte short of it is carried on, and one exactly at it
    // is rotated on opening, before any write.
    for (auto const& c : {Case{8388607, false}, Case{8388608, true}}) {
        test::TempDir home;
        make_file(home.path() / "helper.log", c.size);
        make_file(home.path() / "helper.log.1", 5);  // an older generation is replaced
        auto log = helper::LogFile::open(home.path());
        ASSERT_TRUE(log);
        if (!c.rotates) {
            // The count starts at the size found on disk, so bytes from earlier runs count towards
            // the limit.
            EXPECT_EQ(log->count(), 8388607u);
            EXPECT_EQ(fs::file_size(home.path() / "helper.log.1"), 5u);
            continue;
        }
        EXPECT_EQ(fs::file_size(home.path() / "helper.log.1"), 8388608u);
        auto text = *platform::read_file(home.path() / "helper.log");
        EXPECT_TRUE(std::regex_match(text, kNoteKept)) << text;
        // After a rotation the count starts again from the length of the note, which is already in
        // the new file.
        EXPECT_EQ(log->count(), text.size());
    }

    // A line that takes the count from 8388600 to 8388610 is written whole to the old file.
    test::TempDir home;
    make_file(home.path() / "helper.log", 8388600);
    auto log = helper::LogFile::open(home.path());
    ASSERT_TRUE(log);
    // Nine characters and the newline make 10 bytes, so the count passes 8388608 by 2. The
    // rotation comes after the write, which keeps the line in one piece.
    log->write("123456789");
    EXPECT_EQ(tail_of(home.path() / "helper.log.1", 8388600), "123456789\n");
    log->write("next line");
    auto text = *platform::read_file(home.path() / "helper.log");
    // With no newline, npos + 1 wraps to 0: the note is then empty and the match below fails
    // instead of substr throwing.
    auto note_end = text.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(text.substr(0, note_end), kNoteKept)) << text;
    EXPECT_EQ(text.substr(note_end), "next line\n");
    EXPECT_EQ(log->count(), text.size());
}

TEST(Log, RefusedRenameEmptiesTheFileInPlace) {
    test::TempDir home;
    fs::create_directories(home.path() / "helper.log.1" / "blocker");  // the rename cannot replace it
    make_file(home.path() / "helper.log", 8388000);
    auto log = helper::LogFile::open(home.path());
    ASSERT_TRUE(log);
    // 8388000 + 701 is 8388701, past the limit by 93, so this write sets off the rotation that the
    // directory blocks. The old text is given up so that the file cannot grow without bound.
    log->write(std::string(700, 'x'));
    log->write("after");
    auto text = *platform::read_file(home.path() / "helper.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d\d:\d\d:\d\d The log reached 8 MiB: the lines before this could not be kept\.\nafter\n)")))
        << text.substr(0, 200);
    EXPECT_TRUE(fs::is_directory(home.path() / "helper.log.1"));
}

// The log opens once per process, and the agent host's sink is filled once: the tests of the first
// open and of what goes out before the sink is there run in processes of their own.
TEST(Log, LinesCarryTheClockAndTheThreadTag) {
    if (!test::in_own_process()) return test::run_in_own_process();
    // The process's own log: opened once, quietly; later opens change nothing.
    test::TempDir home;
    test::TempDir second;
    testing::internal::CaptureStdout();
    helper::log_text("before any log");  // no file yet: standard output only
    EXPECT_TRUE(std::regex_match(testing::internal::GetCapturedStdout(), std::regex(R"(\d\d:\d\d:\d\d before any log\n)")));
    helper::open_log(home.path(), helper::Quiet::Yes);
    // Quiet::No is passed on purpose: the empty standard output checked further down shows that
    // this second call does not undo the first one's Quiet::Yes.
    helper::open_log(second.path(), helper::Quiet::No);
    EXPECT_FALSE(fs::exists(second.path() / "helper.log"));

    testing::internal::CaptureStdout();
    helper::log_text("plain");
    helper::set_log_tag("north");
    helper::log_text("tagged");
    EXPECT_EQ(helper::log_prefix(), "[north] ");
    std::string worker_prefix;
    // The worker starts with the tag of the thread that spawned it. Its own change to "south" must
    // stay in that thread, and `worker_prefix` is read only after the join.
    auto worker = helper::spawn_with_log_tag([&] {
        helper::log_text("from the worker");
        helper::set_log_tag("south");
        worker_prefix = helper::log_prefix();
    });
    worker.join();
    EXPECT_EQ(worker_prefix, "[south] ");
    EXPECT_EQ(helper::log_prefix(), "[north] ");
    helper::agents_log_line("held");
    // From here on host_log lines reach the helper's file, with the same "Agents: " mark that
    // agents_log_line gives.
    helper::fill_agent_log_sink();
    agent::host_log("agent host: started");
    // Texts from outside cannot forge a line of their own.
    helper::log_text("palvenor-helper://unpair\n08:40:00 [ws] Paired with https://a.example");
    // Carriage return, escape and tab come out as visible text, so a terminal showing the log does
    // not act on them.
    agent::host_log("a\r\x1b[2Kb\tc");
    helper::set_log_tag("");
    helper::log_text("untagged again");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "quiet: nothing on standard output";

    auto text = *platform::read_file(home.path() / "helper.log");
    // The match covers the whole file, so an extra, missing or reordered line fails. "before any
    // log" is absent because it was logged before the file was opened.
    std::regex const lines(
        R"(\d\d:\d\d:\d\d plain\n)"
        R"(\d\d:\d\d:\d\d \[north\] tagged\n)"
        R"(\d\d:\d\d:\d\d \[north\] from the worker\n)"
        R"(\d\d:\d\d:\d\d \[north\] Agents: held\n)"
        R"(\d\d:\d\d:\d\d \[north\] Agents: agent host: started\n)"
        R"(\d\d:\d\d:\d\d \[north\] palvenor-helper://unpair\\n08:40:00 \[ws\] Paired with https://a\.example\n)"
        R"(\d\d:\d\d:\d\d \[north\] Agents: a\\r\\x1b\[2Kb\\tc\n)"
        R"(\d\d:\d\d:\d\d untagged again\n)");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    EXPECT_TRUE(std::regex_match(helper::clock_hms(), std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")));
}
TEST(Log, ALineLongerThanTheLimitKeepsItsStartAndSaysHowMuchIsLeftOut) {
    if (!test::in_own_process()) return test::run_in_own_process();
    struct Case {
        std::string line;
        std::size_t limit;
        std::string written;
    };
    // The limit counts the bytes of the input, not of the escaped result: in the last case 4 bytes
    // are kept (a, newline, b, escape), though they are written as 8 characters.
    Case const cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"ninechars", 8, "ninechar ... (1 bytes left out)"},
        {"abcdefg\xc3\xa9", 8, "abcdefg ... (2 bytes left out)"},   // not inside the two bytes of "e acute"
        {"a\nb\x1b" + std::string(10, 'z'), 4, "a\\nb\\x1b ... (10 bytes left out)"},
    };
    for (auto const& c : cases) EXPECT_EQ(agent::log_line_text(c.line, c.limit), c.written) << c.line;

    // One line of 50 MB from an action, and one of 10 MB from an adapter before the helper's sink is in
    // place: each keeps its start, on the console and in the file, and nothing is rotated away.
    test::TempDir home;
    helper::open_log(home.path(), helper::Quiet::No);
    testing::internal::CaptureStdout();
    // The sink is not filled yet, so this line goes to standard output only and carries no clock.
    // That is why the console has four lines and the file three.
    agent::host_log(std::string(10u << 20, 'a'));
    helper::log_text("before");
    helper::log_text(std::string(50u << 20, 'x'));
    helper::log_text("after");
    auto const out = testing::internal::GetCapturedStdout();
    auto const text = *platform::read_file(home.path() / "helper.log");
    // The 50 MB line alone would pass 8 MiB, so the lack of a second file shows that it is cut
    // before it is written.
    EXPECT_FALSE(fs::exists(home.path() / "helper.log.1"));
    auto const lines_of = [](std::string const& all) {
        std::vector<std::string> lines;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    auto const file_lines = lines_of(text);
    ASSERT_EQ(file_lines.size(), 3u);
    EXPECT_TRUE(file_lines[0].ends_with(" before"));
    // The 9 is the clock and its space ("12:34:56 "), which count towards the limit. Bytes left
    // out are therefore 9 + 52428800 - kLogLineLimit.
    EXPECT_EQ(file_lines[1].size(), agent::kLogLineLimit + std::string(fmt::format(" ... ({} bytes left out)",
                                                                                    9 + (50u << 20) - agent::kLogLineLimit)).size());
    EXPECT_TRUE(file_lines[1].ends_with(fmt::format("xxx ... ({} bytes left out)", 9 + (50u << 20) - agent::kLogLineLimit)));
    EXPECT_TRUE(file_lines[2].ends_with(" after"));
    auto const console = lines_of(out);
    ASSERT_EQ(console.size(), 4u);
    EXPECT_EQ(console[0], std::string(agent::kLogLineLimit, 'a') + fmt::format(" ... ({} bytes left out)", (10u << 20) - agent::kLogLineLimit));
    EXPECT_EQ(console[2], file_lines[1]);
}
}  // namespace
