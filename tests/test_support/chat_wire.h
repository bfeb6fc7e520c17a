#pragma once
// Chat threads over the fake records API: a records client on an io_context that runs on a thread of
// its own (so sync tasks go on while a test waits on the fake), coroutines run there to their end, and
// the agent host's log lines kept for the test to read.
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/thread/records.h"
#include "test_support/host_log_tap.h"
#include "test_support/session_source.h"

namespace palvenor::test {

// Every agent-host log line of the process since it began.
class LogLines {
public:
    static LogLines& get() {
        static LogLines* lines = [] {
            auto* l = new LogLines;
            HostLogTap::add([l](std::string_view text) {
                std::lock_guard lock(l->m_mutex);
                l->m_lines.emplace_back(text);
            });
            return l;
        }();
        return *lines;
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::size_t count_starting(std::string const& prefix) const {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (auto const& line : m_lines) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct ChatWire {
    fakes::RecordsApi api;
    int port = api.start();
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>(api);
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    std::shared_ptr<agent::PbClient> client;
    agent::ChatRecordsHandle records;

    ChatWire() {
        LogLines::get();
        auto made = run(agent::pb_connect(api.base_url(), source,
                                          agent::PbLimits{.connect = std::chrono::milliseconds(2000),
                                                          .exchange = std::chrono::milliseconds(8000)}));
        if (!made) throw std::runtime_error(made.error().text);
        client = *made;
        records = agent::chat_records(client);
    }
    ~ChatWire() {
        work.reset();
        io.stop();
        runner.join();
    }
    // Runs the coroutine on the io thread and waits for its end (at most 20 s).
    template <class T>
    T run(asio::awaitable<T> task) {
        auto done = asio::co_spawn(io, std::move(task), asio::use_future);
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("the coroutine did not finish within 20 s");
        return done.get();
    }
};

}  // namespace palvenor::test
