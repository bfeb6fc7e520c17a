#pragma once
// The agent host's log: every text goes to the sink the helper installs (at most once), or to
// standard output with a line feed while none is installed.
#include <functional>
#include <string_view>

namespace palvenor::agent {

using LogSink = std::function<void(std::string_view)>;

// Fills the process-wide sink; later calls are ignored.
void set_log_sink(LogSink sink);
void host_log(std::string_view text);

}  // namespace palvenor::agent
