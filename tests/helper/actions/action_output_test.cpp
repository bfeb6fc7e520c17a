// ctest-label: link
#include "helper/src/actions/action_output.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

// Feeds `bytes` through a pipe to read_action_output and gathers the lines it sends.
std::vector<std::string> lines_of(std::string const& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<std::string>();
    std::thread reader([fd = fds[0], tx = std::move(tx)]() mutable { read_action_output(fd, std::move(tx)); });
    std::thread writer([fd = fds[1], bytes] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::vector<std::string> lines;
    for (;;) {
        auto got = rx.recv_for(std::chrono::seconds(5));
        if (got.status != Receiver<std::string>::Status::Value) {
            EXPECT_EQ(got.status, Receiver<std::string>::Status::Closed);
            break;
        }
        lines.push_back(*got.value);
    }
    writer.join();
    reader.join();
    return lines;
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

TEST(ActionOutput, StopsWhenTheReceiverIsGone) {
    // The writer stays open: only the dropped receiver ends the reader, also when no output comes (a
    // process the action started may hold the pipe for long).
    for (std::string const bytes : {"a\nb\n", ""}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto [tx, rx] = make_channel<std::string>();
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
