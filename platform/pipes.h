#pragma once
// Bounded reads and writes on the pipe ends of a child process, so that a reader or writer thread
// can always be told to stop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palvenor::platform {

enum class ReadState { Data, Nothing, End };

// Waits at most `limit` for bytes on `fd` and appends what one read of at most `most` bytes (16 KiB
// at the most) gives to `into`. End: the stream ended or failed.
ReadState read_some(int fd, std::chrono::milliseconds limit, std::string& into, std::size_t most = 16384);

// Writes all of `bytes` to a pipe, waiting in short slices while it is full; gives up (false) when
// the reading end is gone, on an error, or once `keep_going` answers false. A closed reading end
// raises no signal.
bool write_all_to_pipe(int fd, std::string_view bytes, std::function<bool()> const& keep_going);

void close_pipe(int fd);

}  // namespace palvenor::platform
