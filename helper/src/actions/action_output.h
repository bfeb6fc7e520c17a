#pragma once
// The reader of a running action's standard output: lines for the job that waits for them.
#include <cstddef>
#include <string>

#include "helper/src/home/channel.h"

namespace palvenor::helper {

inline constexpr std::size_t kOutputBufferSize = 8192;

// Sends each line of the output (without its line feed and a carriage return before it; a last piece
// without a line feed counts too) until the output ends, a read fails or the receiver is gone (seen
// within a tenth of a second, also while no output comes), then closes `fd` and drops `lines`. Bytes
// that are not UTF-8 become U+FFFD and the reading goes on.
void read_action_output(int fd, Sender<std::string> lines);

}  // namespace palvenor::helper
