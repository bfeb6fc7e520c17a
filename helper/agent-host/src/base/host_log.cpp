#include "helper/agent-host/src/base/host_log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/text.h"

namespace palvenor::agent {

namespace {
std::once_flag g_once;
LogSink g_sink;
LogPlace g_place;
bool g_filled = false;
std::mutex g_mutex;
}  // namespace

void set_log_sink(LogSink sink, LogPlace place) {
    std::call_once(g_once, [&] {
        std::lock_guard lock(g_mutex);
        g_sink = std::move(sink);
        g_place = std::move(place);
        g_filled = true;
    });
}

std::filesystem::path host_log_file() {
    LogPlace place;
    {
        std::lock_guard lock(g_mutex);
        if (g_filled) place = g_place;
    }
    return place ? place() : std::filesystem::path();
}

std::string log_line_text(std::string_view line, std::size_t limit, std::uint64_t more) {
    if (line.size() <= limit && more == 0) return text::escape_controls(line);
    std::size_t kept = std::min(limit, line.size());
    // Not inside a character (where the line goes on past what is at hand, its end is the cut).
    while (kept > 0 && kept < line.size() && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) --kept;
    return fmt::format("{} ... ({} bytes left out)", text::escape_controls(line.substr(0, kept)), line.size() - kept + more);
}

void host_log(std::string_view text) {
    LogSink sink;
    {
        std::lock_guard lock(g_mutex);
        if (g_filled) sink = g_sink;
    }
    if (sink) {
        sink(text);
        return;
    }
    // Standard output is held for the whole line so that concurrent lines never interleave; a failed
    // write (no console, a closed pipe) is ignored. The line's control characters are written as
    // escapes and a long line is cut, as the helper's log writes them.
    std::string const line = log_line_text(text);
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace palvenor::agent
