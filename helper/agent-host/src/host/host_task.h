#pragma once
// One long-lived task of the host, started in the background (base/background.h): an exception that
// ends it is logged with its name. Aborting it makes it stop at its next wait; a dropped handle
// aborts it.
#include <atomic>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "helper/agent-host/src/base/async.h"

namespace palvenor::agent {

class HostTask {
public:
    HostTask() = default;
    HostTask(HostTask&&) noexcept = default;
    HostTask& operator=(HostTask&& other) noexcept;
    ~HostTask() { abort(); }

    static HostTask spawn(asio::any_io_executor ex, Task<void> task, std::string_view name = "host task");
    void abort();
    bool finished() const;

private:
    struct State {
        asio::any_io_executor executor;
        asio::cancellation_signal signal;  // touched on the executor only
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> m_state;
};

}  // namespace palvenor::agent
