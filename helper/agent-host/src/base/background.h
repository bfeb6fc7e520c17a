#pragma once
// Work started in the background: a coroutine that runs on its own, nobody waiting for its end. An
// exception that ends it (other than a stop asked for) leaves a line in the host log naming the task,
// so that a fault in a background task never vanishes without a word.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// Background tasks that end with their owner: each is started as `start_detached` starts one, and the
// group's end stops them all. Once the group is ended nothing starts through it any more; every task
// still running is cancelled on its executor (it ends at its next wait) and the end waits for them.
class BackgroundGroup {
public:
    BackgroundGroup();
    BackgroundGroup(BackgroundGroup const&) = delete;
    BackgroundGroup& operator=(BackgroundGroup const&) = delete;

    // Starts `task` on `ex` unless the group has ended; whether it started.
    bool start(asio::any_io_executor const& ex, std::string_view name, Task<void> task);
    // Ends the group: nothing starts through it any more, and every task of it is cancelled on its
    // executor (at once when that is the caller's). A second end changes nothing.
    void end();
    // Ends the group and waits until every task of it has ended or `deadline` passed; true when none
    // runs any more.
    Task<bool> end(Clock::time_point deadline);
    bool ended() const;
    // How many of its tasks run now.
    std::size_t running() const;

private:
    struct Member {
        asio::any_io_executor executor;
        std::shared_ptr<asio::cancellation_signal> signal;  // emitted on the executor only
    };
    struct State {
        mutable std::mutex mutex;  // held for a test and a change, never across a wait
        bool ended = false;
        std::uint64_t next = 0;
        std::map<std::uint64_t, Member> running;
        Latch idle;  // set once ended with no task running
    };
    std::shared_ptr<State> m_state;
};

}  // namespace palvenor::agent
