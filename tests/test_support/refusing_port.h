/*
 * The kernel picks a free port, and the bound socket is held for the object's life, so the number
 * stays reserved while a test uses it.
 */
#pragma once
// A port on 127.0.0.1 that refuses every connection: bound, not listening (until its owner listens on
// its socket).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace palvenor::test {

class RefusingPort {
public:
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        // Binding to port 0 lets the kernel choose, and getsockname then writes the choice into
        // addr. A failure marks the test failed but does not end it, and leaves port() at 0.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            ADD_FAILURE() << "no local port";
        m_port = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    RefusingPort(RefusingPort const&) = delete;
    RefusingPort& operator=(RefusingPort const&) = delete;
    int fd() const { return m_fd; }
    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace palvenor::test
