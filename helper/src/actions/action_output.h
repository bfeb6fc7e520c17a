#pragma once
// The reader of a running action's standard output: lines for the job that waits for them. Also the
// splitting into lines that the action's standard-error reader shares.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/src/home/channel.h"

namespace palvenor::helper {

inline constexpr std::size_t kOutputBufferSize = 8192;

// The longest line of an action's output kept whole, in bytes: a longer one keeps only its start.
inline constexpr std::size_t kOutputLineLimit = std::size_t{16} << 20;
// The start kept of a longer line: more than a log line shows, so that a secret masked there is
// seen whole also where it crosses the log's cut.
inline constexpr std::size_t kCutLineStart = 20480;

// A line of an action's output (without its line feed and a carriage return before it), or only its
// start when it was longer than the reader's limit: then `left_out` bytes followed.
struct OutputLine {
    std::string text;
    std::uint64_t left_out = 0;
    bool cut() const { return left_out > 0; }
    bool operator==(OutputLine const&) const = default;
};

// The line as a one-line message shows it: whole up to the log's line limit, else its start as the
// log cuts it, ended with " ... ({n} bytes left out)".
std::string shown_line(OutputLine const& line);

// Splits an output stream into lines, holding each line's bytes once while it grows; a line longer
// than `limit` keeps only its first kCutLineStart bytes (ending at a character's start) and counts
// the rest. Bytes that are not UTF-8 become U+FFFD.
class LineSplitter {
public:
    using Each = std::function<bool(OutputLine&&)>;
    explicit LineSplitter(std::size_t limit = kOutputLineLimit) : m_limit(limit) {}

    // Takes the next bytes and hands `each` every line they end, in order, until it answers false
    // (then false).
    bool take(std::string_view bytes, Each const& each);
    // The last piece, without a line feed, when there is one.
    std::optional<OutputLine> rest();

private:
    void append(std::string_view piece);
    void cut(std::string_view piece);   // keeps the start of the line and `piece`, counts the rest
    OutputLine finish_line();

    std::size_t m_limit;
    std::string m_line;
    std::uint64_t m_left_out = 0;
};

// Sends each line of the output, split as LineSplitter splits it, until the output ends, a read fails
// or the receiver is gone (seen within a tenth of a second, also while no output comes), then closes
// `fd` and drops `lines`.
void read_action_output(int fd, Sender<OutputLine> lines, std::size_t limit = kOutputLineLimit);

}  // namespace palvenor::helper
