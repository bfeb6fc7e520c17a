#pragma once
// The agent host's log: every text goes to the sink the helper installs (at most once), or to
// standard output with a line feed while none is installed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace palvenor::agent {

using LogSink = std::function<void(std::string_view)>;
// The file the sink's texts end in (empty while there is none).
using LogPlace = std::function<std::filesystem::path()>;

// The longest log line kept whole, in bytes of the line as it comes: a longer one (an action's or an
// adapter's output of megabytes on one line) is cut there, so that one line cannot push every other
// out of the log.
inline constexpr std::size_t kLogLineLimit = 16384;

// The line as the log writes it: its control characters as escapes ("\n", "\x1b"), so that it stays
// one line, and a line longer than `limit` cut there (at a character's start) and ended with
// " ... ({n} bytes left out)". `more` bytes of the line that followed `line` and are not at hand (a
// reader kept only its start) count as left out too.
std::string log_line_text(std::string_view line, std::size_t limit = kLogLineLimit, std::uint64_t more = 0);

// Fills the process-wide sink, with where its texts go when it knows; later calls are ignored.
void set_log_sink(LogSink sink, LogPlace place = {});
void host_log(std::string_view text);
// The file the log's texts end in, for a failure that leaves its details there; empty when the
// sink named none (or none is installed).
std::filesystem::path host_log_file();

}  // namespace palvenor::agent
