/*
 * Decodes unpadded base64url by collecting six bits per character and emitting a byte whenever
 * eight are ready.
 */
#include "platform/base64.h"

#include <cstdint>

namespace palvenor::text {

std::optional<std::string> decode_base64url(std::string_view s) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A single leftover character carries six bits, too few for a byte.
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        // Older bits fall off the top of the unsigned value; only the lowest `bits` still matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // "QQ" leaves four zero bits after "A" and passes; "QR" leaves 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // unused bits must be zero
    return out;
}

}  // namespace palvenor::text
