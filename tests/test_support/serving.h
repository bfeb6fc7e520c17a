#pragma once
// A test's local HTTP server served on a thread of its own. The HTTP library loses a stop() that
// comes before the server's listening loop has begun, and the join then waits for good: a start here
// returns only once the server listens (or could not), so that a stop right after it always ends the
// thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace palvenor::test {

class ServingThread {
public:
    ServingThread() = default;
    ServingThread(ServingThread const&) = delete;
    ServingThread& operator=(ServingThread const&) = delete;
    ~ServingThread() { stop(); }

    // Binds `server` to `port` of 127.0.0.1 (0: a free one) and serves it until stop(); returns once it
    // listens, with its port, or with -1 when it could not bind or listen. The server outlives this.
    int start(httplib::Server& server, int port = 0) {
        stop();
        m_port = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return m_port = -1;
        auto const ended = std::make_shared<std::atomic<bool>>(false);
        m_server = &server;
        m_thread = std::thread([&server, ended] {
            server.listen_after_bind();
            *ended = true;
        });
        // The loop marks itself running before it first waits for a connection; a loop that ends at
        // once (its socket unusable) never listened.
        while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!server.is_running()) {
            stop();
            m_port = -1;
        }
        return m_port;
    }

    // Stops the server and waits for its thread; nothing when it is not served.
    void stop() {
        if (!m_thread.joinable()) return;
        m_server->stop();
        m_thread.join();
        m_server = nullptr;
    }

    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server* m_server = nullptr;
    std::thread m_thread;
    int m_port = 0;
};

}  // namespace palvenor::test
