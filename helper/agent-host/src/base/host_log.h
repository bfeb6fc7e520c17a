#pragma once
// The agent host's log: every text goes to the sink the helper installs (at most once), or to
// standard output with a line feed while none is installed.
#include <filesystem>
#include <functional>
#include <string_view>

namespace palvenor::agent {

using LogSink = std::function<void(std::string_view)>;
// The file the sink's texts end in (empty while there is none).
using LogPlace = std::function<std::filesystem::path()>;

// Fills the process-wide sink, with where its texts go when it knows; later calls are ignored.
void set_log_sink(LogSink sink, LogPlace place = {});
void host_log(std::string_view text);
// The file the log's texts end in, for a failure that leaves its details there; empty when the
// sink named none (or none is installed).
std::filesystem::path host_log_file();

}  // namespace palvenor::agent
