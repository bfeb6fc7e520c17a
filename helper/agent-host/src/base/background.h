#pragma once
// Work started in the background: a coroutine that runs on its own, nobody waiting for its end. An
// exception that ends it (other than a stop asked for) leaves a line in the host log naming the task,
// so that a fault in a background task never vanishes without a word.
#include <exception>
#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

// What a background start may carry beside its task.
struct BackgroundOptions {
    asio::cancellation_slot stop{};  // connected: emitting its signal cancels the task
    std::function<void()> ended;     // called on the task's executor when it has ended in any way
};

// Starts `task` on `ex` in the background. An end by an exception is logged as
// "agent host: background task <name> failed: <what>"; an end by cancellation is not.
void start_detached(asio::any_io_executor const& ex, std::string_view name, Task<void> task,
                    BackgroundOptions options = {});

// The log line of a background task's end by `error`, none for a cancellation or a normal end.
void log_background_end(std::string_view name, std::exception_ptr const& error);

}  // namespace palvenor::agent
