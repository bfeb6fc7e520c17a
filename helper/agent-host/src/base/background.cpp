#include "helper/agent-host/src/base/background.h"

#include <string>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"

namespace palvenor::agent {

void log_background_end(std::string_view name, std::exception_ptr const& error) {
    if (!error) return;
    std::string what;
    try {
        std::rethrow_exception(error);
    } catch (std::system_error const& e) {
        if (is_cancellation(e.code())) return;
        what = e.what();
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of an unknown type";
    }
    host_log(fmt::format("agent host: background task {} failed: {}", name, what));
}

void start_detached(asio::any_io_executor const& ex, std::string_view name, Task<void> task,
                    BackgroundOptions options) {
    auto on_end = [name = std::string(name), ended = std::move(options.ended)](std::exception_ptr error) {
        log_background_end(name, error);
        if (ended) ended();
    };
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(options.stop, std::move(on_end)));
}

}  // namespace palvenor::agent
