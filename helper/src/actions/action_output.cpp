#include "helper/src/actions/action_output.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/text.h"

namespace palvenor::helper {

void read_action_output(int fd, Sender<std::string> lines) {
    char buffer[kOutputBufferSize];
    std::string pending;
    bool receiver_gone = false;
    auto send = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!lines.send(text::decode_utf8_lossy(line))) receiver_gone = true;
    };
    while (!receiver_gone) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; !receiver_gone && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            send(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    if (!receiver_gone && !pending.empty()) send(pending);
    ::close(fd);
    lines.reset();
}

}  // namespace palvenor::helper
