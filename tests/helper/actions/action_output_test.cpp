// ctest-label: link
#include "helper/src/actions/action_output.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/agent-host/src/base/host_log.h"
#include "platform/http.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

// Feeds `bytes` through a pipe to read_action_output and gathers the lines it sends.
std::vector<OutputLine> output_lines_of(std::string const& bytes, std::size_t limit = kOutputLineLimit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<OutputLine>();
    std::thread reader([fd = fds[0], tx = std::move(tx), limit]() mutable { read_action_output(fd, std::move(tx), limit); });
    std::thread writer([fd = fds[1], bytes] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::vector<OutputLine> lines;
    for (;;) {
        auto got = rx.recv_for(std::chrono::seconds(5));
        if (got.status != Receiver<OutputLine>::Status::Value) {
            EXPECT_EQ(got.status, Receiver<OutputLine>::Status::Closed);
            break;
        }
        lines.push_back(std::move(*got.value));
    }
    writer.join();
    reader.join();
    return lines;
}

// The texts of the lines, each of them whole.
std::vector<std::string> lines_of(std::string const& bytes) {
    std::vector<std::string> texts;
    for (auto& line : output_lines_of(bytes)) {
        EXPECT_FALSE(line.cut()) << line.text.substr(0, 40);
        texts.push_back(std::move(line.text));
    }
    return texts;
}

TEST(ActionOutput, SplitsLinesAndRepairsBadBytes) {
    std::string const long_line(20000, 'x');   // crosses several reads of the buffer
    std::string const huge_line(8u << 20, 'y');
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        {"one\ntwo\nabc", {"one", "two", "abc"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"lone\rcarriage\n", {"lone\rcarriage"}},
        // A byte that is not UTF-8 is replaced and the lines after it still arrive.
        {"good\nb\xffu\nafter\n", {"good", "b\xEF\xBF\xBDu", "after"}},
        {long_line + "\nend", {long_line, "end"}},
        // A line of megabytes arrives whole: what the action's records keep is not cut.
        {huge_line + "\r\n" + huge_line, {huge_line, huge_line}},
    };
    for (auto const& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << c.bytes.substr(0, 40);
}

TEST(ActionOutput, ALineOverTheLimitKeepsItsStartAndCountsTheRest) {
    // Limits above and below the start a cut line keeps.
    std::size_t const big = 3 * kCutLineStart;
    std::string const over(big + 5000, 'x');
    std::string const e_acute = "\xc3\xa9";
    std::string const across = std::string(kCutLineStart - 1, 'a') + e_acute + std::string(big, 'b');
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::vector<OutputLine> lines;
    };
    Case const cases[] = {
        {"12345678\n123456789\nabc", 8, {{"12345678"}, {"12345678", 1}, {"abc"}}},
        // The carriage return before a line feed is no byte of the line; one inside it is.
        {"12345678\r\n1234567\r8\r\n", 8, {{"12345678"}, {"1234567\r", 2}}},
        {std::string(20, 'z'), 8, {{"zzzzzzzz", 12}}},
        {over + "\n" + "after\n", big, {{over.substr(0, kCutLineStart), over.size() - kCutLineStart}, {"after"}}},
        // Not inside a character: its first byte goes with the rest.
        {across, big, {{std::string(kCutLineStart - 1, 'a'), big + 2}}},
        {over, over.size(), {{over}}},
    };
    for (auto const& c : cases) {
        auto const lines = output_lines_of(c.bytes, c.limit);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.bytes.substr(0, 40);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.lines[i].text) << c.bytes.substr(0, 40) << " line " << i;
            EXPECT_EQ(lines[i].left_out, c.lines[i].left_out) << c.bytes.substr(0, 40) << " line " << i;
        }
    }
    // As a message shows them: whole up to the log's limit, else as the log cuts them.
    EXPECT_EQ(shown_line({"short"}), "short");
    EXPECT_EQ(shown_line({"abc", 7}), "abc ... (7 bytes left out)");
    EXPECT_EQ(shown_line({over}), over.substr(0, agent::kLogLineLimit) + " ... (" +
                                      std::to_string(over.size() - agent::kLogLineLimit) + " bytes left out)");
    EXPECT_EQ(platform::byte_size_text(kOutputLineLimit), "16 MiB");
    EXPECT_EQ(platform::byte_size_text(64 * 1024), "64 KiB");
    EXPECT_EQ(platform::byte_size_text(100), "100 bytes");
}

TEST(ActionOutput, StopsWhenTheReceiverIsGone) {
    // The writer stays open: only the dropped receiver ends the reader, also when no output comes (a
    // process the action started may hold the pipe for long).
    for (std::string const bytes : {"a\nb\n", ""}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto [tx, rx] = make_channel<OutputLine>();
        rx.reset();
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::thread reader(
            [fd = fds[0], tx = std::move(tx)]() mutable { read_action_output(fd, std::move(tx)); });
        reader.join();
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace palvenor::helper
