#pragma once
// Runs one coroutine to its end on a fresh io_context, within a time limit.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace palvenor::test {

// What a coroutine started on an io_context ended with: its value, or what it threw.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    // Its value; what it threw is thrown again.
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

// Starts `task` on `io`. Its outcome is shared with the completion, so a caller that gives up
// waiting leaves nothing behind for a late end to write into.
template <class T>
std::shared_ptr<Outcome<T>> start_coroutine(asio::io_context& io, asio::awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
        outcome->error = e;
        if (!e) outcome->value.emplace(std::move(value));
        outcome->finished = true;
    });
    return outcome;
}

template <class T>
T run_async(asio::io_context& io, asio::awaitable<T> task,
            std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    auto const outcome = start_coroutine(io, std::move(task));
    io.restart();
    auto guard = asio::make_work_guard(io);  // the loop waits for news instead of spinning
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!outcome->finished && std::chrono::steady_clock::now() < end) io.run_one_until(end);
    if (!outcome->finished) throw std::runtime_error("the coroutine did not finish within its time limit");
    return outcome->take();
}

template <class T>
T run_async(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    asio::io_context io;
    return run_async(io, std::move(task), limit);
}

// Runs one coroutine on `io`, which another thread runs, and waits for its result within `limit`.
template <class T>
T run_on_runtime(asio::io_context& io, asio::awaitable<T> task,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io, std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(value));
    });
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("a step did not finish in time");
    return future.get();
}

}  // namespace palvenor::test
