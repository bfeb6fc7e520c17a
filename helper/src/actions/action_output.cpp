#include "helper/src/actions/action_output.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/pipes.h"
#include "platform/text.h"

namespace palvenor::helper {

void read_action_output(int fd, Sender<std::string> lines) {
    std::string pending;
    bool receiver_gone = false;
    auto send = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!lines.send(text::decode_utf8_lossy(line))) receiver_gone = true;
    };
    // Short waits, so that a receiver that is gone ends the reading also while nothing comes (a
    // process the action started may hold the output open for long after the action ended).
    // `pending` holds no line feed before `scanned`: a line of megabytes is looked through once, not
    // again at every read that lengthens it.
    std::size_t scanned = 0;
    while (!receiver_gone && lines.receiver_open()) {
        auto const state =
            platform::read_some(fd, std::chrono::milliseconds(100), pending, kOutputBufferSize);
        std::size_t start = 0;
        for (std::size_t nl; !receiver_gone && (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;
             start = nl + 1)
            send(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        scanned = pending.size();
        if (state == platform::ReadState::End) break;
    }
    if (!receiver_gone && !pending.empty()) send(pending);
    platform::close_pipe(fd);
    lines.reset();
}

}  // namespace palvenor::helper
