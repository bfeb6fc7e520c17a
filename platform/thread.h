#pragma once
// Threads with a stack size and a name of their own.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "platform/error.h"

namespace palvenor::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and the name `name` (at most 15 bytes are
// kept), and waits for it to end. Fails with the system's error text when the thread cannot be
// started; `body` then never runs.
std::expected<void, Error> run_thread_and_wait(std::string const& name, std::size_t stack_bytes,
                                               std::function<void()> const& body);

}  // namespace palvenor::platform
