#include "helper/src/actions/action_output.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "helper/agent-host/src/base/host_log.h"
#include "platform/pipes.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

// A line that grows past this takes room for the whole limit at once: one allocation, whose pages
// the system provides only as the line fills them, in place of copies that double.
constexpr std::size_t kGrowAtOnce = 64 * 1024;

// The bytes at the end of `text` that start a character and do not finish it.
std::size_t unfinished_character(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, text.size()); ++back) {
        auto const c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t const length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::string shown_line(OutputLine const& line) {
    if (!line.cut() && line.text.size() <= agent::kLogLineLimit) return line.text;
    return agent::log_line_text(line.text, agent::kLogLineLimit, line.left_out);
}

void LineSplitter::append(std::string_view piece) {
    if (m_left_out > 0) {
        m_left_out += piece.size();
        return;
    }
    // One byte over the limit still fits: it may be the carriage return of a line feed still to come.
    std::size_t const size = m_line.size() + piece.size();
    if (size > m_limit + 1) return cut(piece);
    if (size > m_line.capacity() && size > kGrowAtOnce) m_line.reserve(m_limit + 1);
    m_line.append(piece);
}

void LineSplitter::cut(std::string_view piece) {
    std::uint64_t const size = m_line.size() + piece.size();
    std::size_t const keep = std::min(kCutLineStart, m_limit);
    if (m_line.size() < keep) m_line.append(piece.substr(0, keep - m_line.size()));
    m_line.resize(keep);
    m_line.resize(keep - unfinished_character(m_line));
    m_line.shrink_to_fit();
    m_left_out = size - m_line.size();
}

OutputLine LineSplitter::finish_line() {
    if (m_left_out == 0 && m_line.ends_with('\r')) m_line.pop_back();
    if (m_left_out == 0 && m_line.size() > m_limit) cut({});
    OutputLine line{std::move(m_line), std::exchange(m_left_out, 0)};
    m_line.clear();
    if (!text::is_valid_utf8(line.text)) line.text = text::decode_utf8_lossy(line.text);
    return line;
}

bool LineSplitter::take(std::string_view bytes, Each const& each) {
    for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
        append(bytes.substr(0, nl));
        if (!each(finish_line())) return false;
    }
    append(bytes);
    return true;
}

std::optional<OutputLine> LineSplitter::rest() {
    if (m_line.empty() && m_left_out == 0) return std::nullopt;
    return finish_line();
}

void read_action_output(int fd, Sender<OutputLine> lines, std::size_t limit) {
    LineSplitter splitter(limit);
    std::string chunk;
    bool receiver_gone = false;
    LineSplitter::Each const send = [&](OutputLine&& line) {
        if (!lines.send(std::move(line))) receiver_gone = true;
        return !receiver_gone;
    };
    // Short waits, so that a receiver that is gone ends the reading also while nothing comes (a
    // process the action started may hold the output open for long after the action ended).
    while (!receiver_gone && lines.receiver_open()) {
        chunk.clear();
        auto const state = platform::read_some(fd, std::chrono::milliseconds(100), chunk, kOutputBufferSize);
        splitter.take(chunk, send);
        if (state == platform::ReadState::End) break;
    }
    if (!receiver_gone)
        if (auto last = splitter.rest()) send(std::move(*last));
    platform::close_pipe(fd);
    lines.reset();
}

}  // namespace palvenor::helper
