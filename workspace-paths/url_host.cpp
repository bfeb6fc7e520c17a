// Host parsing: IDNA through ICU's UTS #46 processing, IPv4 in every accepted notation, IPv6 with
// compression and an embedded IPv4 tail, and opaque hosts of non-special schemes.
#include "workspace-paths/url_detail.h"

#include <unicode/uidna.h>

#include <climits>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "workspace-paths/url.h"

namespace palvenor::paths::url_detail {
namespace {

// Takes an int so that parse_ipv6 can pass -1 for the end of input, which no range here matches.
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers must have checked is_ascii_hex_digit first; any other character falls through to the
// last line and gives a meaningless number.
int hex_digit_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Applied directly to opaque hosts. "%" is not listed, so their existing percent escapes are
// accepted; control characters missing from the list are accepted too and get encoded afterwards
// by opaque_host.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the host set because a domain has already been percent-decoded when it is checked,
// so a remaining "%" is literal and has no place in a name.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part, which lets callers use back() without a check: "" gives one
// empty part, and "a." gives "a" and an empty part. The views point into the argument, so its text
// must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto const dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Values above this are out of range in every position, so parsing saturates there.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t(1) << 40;

// An IPv4 part: decimal, "0x" hexadecimal or "0"-prefixed octal; nullopt when not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        // Nothing needs to follow the prefix: "0x" alone leaves an empty rest, skips the loop and
        // counts as 0.
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // Only reached with two or more characters, so a plain "0" stays decimal. "010" is read as
        // octal and gives 8, while "09" fails on the digit 9.
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : input) {
        int const c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16) {
            if (!is_ascii_hex_digit(c)) return std::nullopt;
            digit = unsigned(hex_digit_value(c));
        } else {
            if (!is_ascii_digit(c) || unsigned(c - '0') >= radix) return std::nullopt;
            digit = unsigned(c - '0');
        }
        value = value * radix + digit;
        // The cap is above the largest limit in parse_ipv4, 2^32, so a saturated value is still
        // rejected there. One more step from the cap is at most 2^40 * 16 + 15, far from
        // overflowing 64 bits.
        if (value > ipv4_number_cap) value = ipv4_number_cap;  // stays out of range, never wraps
    }
    return value;
}

// Whether the last dot-separated part of a domain is a number (then the host is IPv4 or invalid).
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." is still taken for an address. An empty domain
    // has a single empty part and is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto const last = parts.back();
    // Digits alone are enough even when they do not parse: "09" is not valid octal, yet it must
    // count as a number so that the host is rejected as IPv4 instead of passing as a domain.
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
        if (all_digits) return true;
    }
    // With decimal and octal digits handled above, this catches the hexadecimal forms such as
    // "0x7f".
    return parse_ipv4_number(last).has_value();
}

// Opened once on first use and kept for the life of the process; initialization of a
// function-local static is thread-safe. A failure to open is kept as well, so later calls get null
// again without a retry.
UIDNA const* uts46() {
    static UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

// Errors that the URL Standard's options leave out: hyphen rules (CheckHyphens false) and DNS
// lengths (VerifyDnsLength false, which also allows empty labels).
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, std::string> uts46_to_ascii(std::string_view domain) {
    UIDNA const* idna = uts46();
    if (idna == nullptr) return std::unexpected("international domain names are not available");
    // ICU takes lengths as int32_t. This bound keeps both the input size and the buffer size, 64
    // bytes larger, within range of the casts below.
    if (domain.size() > std::size_t(INT32_MAX / 4)) return std::unexpected("host is too long");
    std::string out(domain.size() + 64, '\0');
    // The first try uses a guessed buffer size. On overflow ICU reports the length it needs, and
    // the second try uses exactly that. A buffer filled with no room for a terminator only raises
    // a warning in ICU, which U_FAILURE does not count.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t const length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                                      int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
            out.assign(std::size_t(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::unexpected("invalid international domain name");
        // ICU reports problems with the name itself in info.errors while status stays successful,
        // so both must be checked. Several bits can be set at once; the tests below choose which
        // single reason is given.
        if ((info.errors & ~ignored_idna_errors) != 0) {
            if (info.errors & UIDNA_ERROR_BIDI) return std::unexpected("domain name breaks the bidi rules");
            if (info.errors & UIDNA_ERROR_CONTEXTJ)
                return std::unexpected("domain name has a misplaced joiner");
            if (info.errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) {
                return std::unexpected("domain name has an invalid xn-- label");
            }
            return std::unexpected("domain name holds a character that is not allowed");
        }
        // Cuts the buffer down to what was written; otherwise the padding zeros would stay in the
        // host and be refused as forbidden code points.
        out.resize(std::size_t(length));
        return out;
    }
    return std::unexpected("invalid international domain name");
}

// Encodes only control and non-ASCII bytes. Case and existing "%" escapes are left as written, so
// nothing is encoded twice.
std::string opaque_host(std::string_view input) {
    return percent_encode(input, EncodeSet::C0Control);
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII name is only lower-cased: its "xn--" labels are kept whatever IDNA would say of them.
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string result;
    if (ascii) {
        result.reserve(domain.size());
        for (char c : domain) result += ascii_lower(c);
    } else {
        result = TRY(uts46_to_ascii(domain));
    }
    // Tested on the result, not the input, because IDNA can map a non-empty name to nothing, as it
    // does with a lone soft hyphen.
    if (result.empty()) return std::unexpected("empty host");
    // Runs after percent-decoding and mapping, since either can produce a delimiter: a host
    // written "a%2Fb" arrives here as "a/b" and is refused. Otherwise the serialized URL could be
    // split at a different place when parsed again.
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected("host holds a forbidden code point");
        }
    }
    return result;
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    // Drops one trailing dot, as ends_in_a_number does. Any other empty part, as in "1..2", fails
    // in parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected("invalid IPv4 address: more than four parts");
    std::vector<std::uint64_t> numbers;
    numbers.reserve(parts.size());
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected("invalid IPv4 address");
        numbers.push_back(*n);
    }
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected("invalid IPv4 address: a part is above 255");
    }
    // The last part fills all the bytes the others leave, 5 - n of them for n parts: one part may
    // go up to 2^32 - 1, the last of four only up to 255.
    std::uint64_t const limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address: out of range");
    std::uint64_t address = numbers.back();
    // The leading parts go in from the top byte down. "127.1" starts from 1 and adds 127 << 24,
    // giving 0x7F000001, or 127.0.0.1. The limits above keep the parts from overlapping, so the
    // sum fits in 32 bits.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Fills the pieces from the left as they are read and notes in compress where "::" stood; the
// pieces after that point are moved to the right end once the total is known. The input comes
// without its brackets.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reads past the end answer -1, so the parser can look ahead without bounds checks. A zero
    // byte in the input stays distinct from the end.
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    auto const invalid = [] { return std::unexpected(std::string("invalid IPv6 address")); };

    if (at(p) == ':') {
        // A leading colon is valid only as half of "::".
        if (at(p + 1) != ':') return invalid();
        p += 2;
        // "::" uses up one piece itself, so it stands for at least one zero piece. That piece is
        // already zero from the initialization.
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return invalid();
        if (at(p) == ':') {
            // A second "::" would make it ambiguous how many zeros each one stands for.
            if (compress) return invalid();
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits, so a value always fits in 16 bits; a fifth digit is then
        // neither a separator nor the end and is rejected below.
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 0x10 + unsigned(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return invalid();
            // The digits were read as hexadecimal but belong to a decimal IPv4 part, so go back
            // and read them again.
            p -= length;
            // The IPv4 tail takes two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return invalid();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return invalid();
                    }
                }
                if (!is_ascii_digit(at(p))) return invalid();
                while (is_ascii_digit(at(p))) {
                    unsigned const number = unsigned(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A digit after a leading zero is refused: "01" is not allowed here,
                        // unlike in a plain IPv4 host, where it would be octal.
                        return invalid();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after every digit, so a long run of digits stops before the number
                    // can overflow.
                    if (*ipv4_piece > 255) return invalid();
                    ++p;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // The inner loop runs to the end of the input, so the address must be complete here.
            // The break also skips the store below, which would overwrite a piece with the stale
            // hexadecimal value.
            if (numbers_seen != 4) return invalid();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something. In "1::2" the second colon is still
            // unread and starts the compression on the next pass.
            if (at(p) == -1) return invalid();
        } else if (at(p) != -1) {
            return invalid();
        }
        address[piece] = std::uint16_t(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first, swapping zeros into the gap.
    // "1::2" is read as 1, 0, 2 with compress 2 and piece 3, so one swap takes the 2 from index 2
    // to index 7.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 with a strict comparison means a single zero piece is never shortened and the
    // first of equally long runs wins: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run; the next non-zero piece clears the flag, so later
        // zeros are written out.
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // Any earlier piece has already written its trailing colon, so only one more is
            // needed, except at the very start.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        unsigned const v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned const d = (v >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is always written, so 0x0DB8 gives
            // "db8" and 0 gives "0".
            if (d != 0 || started || shift == 0) {
                out += digits[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
    // Tested before the opaque case, so bracketed IPv6 addresses are parsed and normalized for
    // every scheme.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::unexpected("unclosed IPv6 address");
        auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return "[" + serialize_ipv6(address) + "]";
    }
    // An empty opaque host is accepted and comes back empty; only domains must be non-empty.
    if (opaque) {
        for (char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
                return std::unexpected("host holds a forbidden code point");
            }
        }
        return opaque_host(input);
    }
    if (input.empty()) return std::unexpected("empty host");
    // Escapes are decoded to bytes first and only then read as UTF-8, because one character may be
    // spread over several escapes.
    auto const domain = text::decode_utf8_lossy(percent_decode(input));
    auto ascii = TRY(domain_to_ascii(domain));
    if (ends_in_a_number(ascii)) return serialize_ipv4(TRY(parse_ipv4(ascii)));
    return ascii;
}

}  // namespace palvenor::paths::url_detail
