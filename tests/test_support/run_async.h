#pragma once
// Runs one coroutine to its end on a fresh io_context, within a time limit.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace palvenor::test {

template <class T>
T run_async(asio::io_context& io, asio::awaitable<T> task,
            std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::optional<T> out;
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
        finished = true;
    });
    io.restart();
    auto guard = asio::make_work_guard(io);  // the loop waits for news instead of spinning
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < end) io.run_one_until(end);
    if (!finished) throw std::runtime_error("the coroutine did not finish within its time limit");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

template <class T>
T run_async(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    asio::io_context io;
    return run_async(io, std::move(task), limit);
}

}  // namespace palvenor::test
