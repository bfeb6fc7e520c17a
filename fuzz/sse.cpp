// The server-sent-events parser: the stream cut into pieces of any size gives the events the whole
// stream gives. The first byte chooses the piece sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/pb/realtime.h"

using palvenor::agent::SseEvent;
using palvenor::agent::SseParser;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t const step = std::size_t(data[0] % 16) + 1;
    std::string_view const stream(reinterpret_cast<char const*>(data) + 1, size - 1);

    // A blank line after the stream ends whatever event it left open, so that too is compared.
    constexpr std::string_view kEnd = "\n\n";
    SseParser whole_parser;
    auto whole = palvenor::agent::parse_sse(whole_parser, stream);
    for (auto& event : palvenor::agent::parse_sse(whole_parser, kEnd)) whole.push_back(std::move(event));

    SseParser piece_parser;
    std::vector<SseEvent> pieces;
    std::size_t at = 0;
    std::size_t n = step;
    while (at < stream.size()) {
        auto const piece = stream.substr(at, n);
        at += piece.size();
        for (auto& event : palvenor::agent::parse_sse(piece_parser, piece)) pieces.push_back(std::move(event));
        n = n % 7 + step;  // sizes vary along the stream
    }
    for (auto& event : palvenor::agent::parse_sse(piece_parser, kEnd)) pieces.push_back(std::move(event));
    if (pieces != whole) {
        std::fprintf(stderr, "%zu events whole, %zu in pieces\n", whole.size(), pieces.size());
        std::abort();
    }
    return 0;
}
