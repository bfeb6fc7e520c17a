/*
 * Measures, cuts, trims and repairs UTF-8 text byte by byte, without a locale or shared state.
 * Decoding, validation and white space tests go through sequence_at(), which checks whole
 * sequences. The lengths and prefix cuts go by the lead byte alone through lead_len(), so their
 * results hold only for valid text. Functions that return a string_view point into the caller's
 * text, which must outlive the result.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace palvenor::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid (then `bad` is how many bytes
// form the maximal invalid subpart, at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // Only the second byte has narrower bounds: after E0 and F0 they refuse overlong forms, after
    // ED surrogates, and after F4 values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        std::uint8_t d = b(i + k);
        std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        // For E2 82 41 the 82 fits and `bad` becomes 2, then 41 fails. decode_utf8_lossy() thus
        // writes one U+FFFD for two bytes and goes on at 41.
        bad = k + 1;
    }
    return len;
}

// Expects a lead byte; a continuation byte such as 0x82 would be taken for a length of 2.
std::size_t lead_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // `bad` is at least 1, so the loop moves on even when the first byte is invalid.
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    std::size_t const n = bytes.size();
    while (i < n) {
        // Runs of ASCII go eight bytes at a time; a sequence starts at the first byte with its high bit.
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads the word at an unaligned address without undefined behaviour; the mask
            // tests the high bit of all eight bytes, so byte order does not matter.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        if (i == n) break;
        std::size_t len = sequence_at(bytes, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = lead_len(static_cast<unsigned char>(s[i]));
        // Four-byte sequences lie above U+FFFF and need a surrogate pair, so one of them after an
        // "a" gives 1 + 2 = 3 units.
        n += len == 4 ? 2 : 1;
        i += len;
    }
    return n;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += lead_len(static_cast<unsigned char>(s[i]))) ++n;
    return n;
}

std::string_view cut_utf16(std::string_view s, std::size_t limit) {
    std::size_t units = 0, i = 0;
    while (i < s.size()) {
        std::size_t len = lead_len(static_cast<unsigned char>(s[i]));
        std::size_t u = len == 4 ? 2 : 1;
        // Checked before adding, so a pair is never halved: with a limit of 2, "a" and then a
        // four-byte character stops after "a" with one unit unused.
        if (units + u > limit) break;
        units += u;
        i += len;
    }
    // A sequence cut short at the end of the text can carry `i` past the size, hence the min.
    return s.substr(0, std::min(i, s.size()));
}

std::string_view cut_scalars(std::string_view s, std::size_t limit) {
    std::size_t n = 0, i = 0;
    while (i < s.size() && n < limit) {
        i += lead_len(static_cast<unsigned char>(s[i]));
        ++n;
    }
    return s.substr(0, std::min(i, s.size()));
}

}  // namespace palvenor::text

namespace palvenor::text {

namespace {

// The code point of the valid sequence starting at s[i] (length in `len`), or none.
bool white_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        len = 1;
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    }
    std::size_t bad;
    len = sequence_at(s, i, bad);
    if (len == 0) return false;
    // E3 80 80 gives 3 << 12 = 0x3000, the ideographic space. Four-byte sequences give 0, which
    // matches nothing below, because no white space lies above U+FFFF.
    std::uint32_t cp = len == 2 ? ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu)
                     : len == 3 ? ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu)
                                : 0;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view utf8) {
    std::size_t start = 0, len = 0;
    while (start < utf8.size() && white_space_at(utf8, start, len)) start += len;
    // From the end backwards: the last character starts at the last byte that is not a continuation
    // byte. Decoding forwards from `start` lands on that byte too (no valid sequence runs across a
    // byte that is not a continuation byte), so the text between is never decoded.
    std::size_t end = utf8.size();
    while (end > start) {
        auto const last = static_cast<unsigned char>(utf8[end - 1]);
        if (last < 0x80) {
            if (last == ' ' || (last >= 0x09 && last <= 0x0D)) {
                --end;
                continue;
            }
            break;
        }
        std::size_t lead = end - 1;
        while (lead > start && end - lead < 4 && (static_cast<unsigned char>(utf8[lead]) & 0xC0) == 0x80) --lead;
        if ((static_cast<unsigned char>(utf8[lead]) & 0xC0) == 0x80) break;  // stray continuation bytes
        // The character must end exactly at `end`. In "x" C2 A0 80 the lead is C2 with a length of
        // 2, one byte short, so the invalid tail stays.
        if (!white_space_at(utf8, lead, len) || lead + len != end) break;
        end = lead;
    }
    return utf8.substr(start, end - start);
}

std::string trimmed(std::string_view utf8) { return std::string(trim_white_space(utf8)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string escape_controls(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // for controls.
    auto const control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::none_of(text.begin(), text.end(), control)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    // A backslash already in the text is not doubled, so the result cannot be turned back into the
    // original without doubt.
    for (char const c : text) {
        if (!control(c))
            out.push_back(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool contains(std::vector<std::string> const& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string seconds_text(std::chrono::milliseconds period) {
    if (period.count() % 1000 == 0) return std::to_string(period.count() / 1000);
    // 250 gives "0.250" and then "0.25". The trimming cannot reach the point: whole seconds were
    // answered above, so one of the three decimals is not zero.
    auto text = fmt::format("{:.3f}", static_cast<double>(period.count()) / 1000.0);
    while (text.ends_with('0')) text.pop_back();
    return text;
}

}  // namespace palvenor::text

namespace palvenor::text {

// Walks back from the end one character at a time. With a limit of 2, "b" after a four-byte
// character is kept alone, since 1 + 2 would exceed the limit.
std::string_view keep_tail_utf16(std::string_view s, std::size_t limit) {
    std::size_t units = 0, start = s.size();
    while (start > 0) {
        std::size_t lead = start - 1;
        while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0u) == 0x80u && start - lead < 4) --lead;
        std::size_t const width = static_cast<unsigned char>(s[lead]) >= 0xF0 ? 2 : 1;
        if (units + width > limit) break;
        units += width;
        start = lead;
    }
    return s.substr(start);
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines in between count, and empty text gives no lines.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const nl = text.find('\n');
        // Without a further "\n", `nl` is npos and substr takes the whole rest.
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace palvenor::text
