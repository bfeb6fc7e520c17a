// Percent-encoding and decoding, and the application/x-www-form-urlencoded format.
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/text.h"
#include "workspace-paths/url.h"
#include "workspace-paths/url_detail.h"

namespace palvenor::paths {
namespace {

// The cast back to char makes bytes above 0x7F match as the same bit pattern, though the lists
// passed here are all ASCII.
constexpr bool is_one_of(unsigned char c, std::string_view chars) {
    return chars.find(char(c)) != chars.npos;
}

// Each set is its parent set plus a few bytes, so the recursion ends at C0Control. The chain is
// not linear: SpecialQuery and Path both extend Query, so Path and its descendants do not inherit
// the apostrophe, and FormUrlencoded has to list it itself. An extra character given to Query
// would reach five other sets.
constexpr bool member(EncodeSet set, unsigned char c) {
    switch (set) {
        case EncodeSet::C0Control:
            return c < 0x20 || c > 0x7E;
        case EncodeSet::Fragment:
            return member(EncodeSet::C0Control, c) || is_one_of(c, " \"<>`");
        case EncodeSet::Query:
            return member(EncodeSet::C0Control, c) || is_one_of(c, " \"#<>");
        case EncodeSet::SpecialQuery:
            return member(EncodeSet::Query, c) || c == '\'';
        case EncodeSet::Path:
            return member(EncodeSet::Query, c) || is_one_of(c, "?^`{}");
        case EncodeSet::Userinfo:
            return member(EncodeSet::Path, c) || is_one_of(c, "/:;=@[\\]|");
        case EncodeSet::Component:
            return member(EncodeSet::Userinfo, c) || is_one_of(c, "$%&+,");
        case EncodeSet::FormUrlencoded:
            return member(EncodeSet::Component, c) || is_one_of(c, "!'()~");
    }
    // Reached only for a value outside the enumerators; such a set encodes every byte.
    return true;
}

// Bit k of entry c: byte c is in EncodeSet k.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        // The loop relies on FormUrlencoded being the last enumerator and on there being no more
        // than eight sets, since each one takes a bit of a uint8_t. A ninth set needs a wider
        // entry type.
        for (int s = 0; s <= int(EncodeSet::FormUrlencoded); ++s) {
            if (member(EncodeSet(s), static_cast<unsigned char>(c))) table[c] |= std::uint8_t(1u << s);
        }
    }
    return table;
}

// Built at compile time, so a lookup costs one index and one shift instead of the recursive test.
constexpr auto encode_table = make_table();

// Answers -1 for anything that is not a hex digit, which percent_decode uses to leave a malformed
// escape alone.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    return (encode_table[byte] >> int(set)) & 1u;
}

void url_detail::append_encoded(std::string& out, char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Plain char may be signed; without this cast a byte such as 0xC3 would become a negative
    // value and its high nibble a bad index into the digits.
    auto const byte = static_cast<unsigned char>(c);
    if (!in_encode_set(byte, set)) {
        out += c;
        return;
    }
    // The high nibble comes first: "/" is 0x2F and gives "%2F".
    char const escape[3] = {'%', digits[byte >> 4], digits[byte & 0xF]};
    out.append(escape, 3);
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Must be tested before encoding, because the space is in every set but C0Control and
        // would come out as "%20".
        if (space_as_plus && c == ' ') {
            out += '+';
        } else {
            url_detail::append_encoded(out, c, set);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "100%" and "%4" keep their percent sign as it
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const hi = hex_value(static_cast<unsigned char>(text[i + 1]));
            int const lo = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits, and the loop's own step skips the "%". Decoded output is
                // not scanned again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view part) {
        std::string bytes(part);
        for (auto& c : bytes) {
            // Pluses are replaced before the percent escapes are decoded, so an escaped "%2B"
            // survives as a real plus sign.
            if (c == '+') c = ' ';
        }
        return text::decode_utf8_lossy(percent_decode(bytes));
    };
    std::size_t start = 0;
    // The bound is inclusive so that start may equal the size after a trailing "&"; substr accepts
    // that position and yields an empty piece, which is skipped. The final piece sets start to
    // size + 1 and ends the loop.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        auto const piece = query.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and a lone "=" gives an
            // empty name with an empty value.
            auto const eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(decode(piece), std::string());
            } else {
                pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

std::string serialize_form_urlencoded(std::vector<std::pair<std::string, std::string>> const& pairs) {
    std::string out;
    for (auto const& [name, value] : pairs) {
        // Every pair writes at least "=", so a non-empty output means a pair came before, even if
        // its name and value were both empty.
        if (!out.empty()) out += '&';
        out += percent_encode(name, EncodeSet::FormUrlencoded, true);
        out += '=';
        out += percent_encode(value, EncodeSet::FormUrlencoded, true);
    }
    return out;
}

}  // namespace palvenor::paths
