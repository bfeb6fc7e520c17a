#include "workspace-paths/unicode.h"

#include <algorithm>

#include "platform/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace palvenor::paths {

namespace {

// Calls `f(code point, start, end)` for each character; an invalid sequence gives a negative code point.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t const start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (!f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i))) return;
    }
}

}  // namespace

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_white_space(std::string_view text) { return text::trim_white_space(text); }

bool has_white_space(std::string_view text) {
    bool found = false;
    for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) found = true;
        return !found;
    });
    return found;
}

bool has_control_char(std::string_view text) {
    bool found = false;
    for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
        if ((c >= 0 && c <= 31) || (c >= 127 && c <= 159)) found = true;
        return !found;
    });
    return found;
}

std::string lower_case_full(std::string_view text) {
    // ASCII text lowers as ASCII (no ASCII letter has a special full mapping in the root locale),
    // without starting ICU's case mapping, which a long-running helper would otherwise keep in memory
    // for names that are nearly always ASCII.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    value.toLower(icu::Locale::getRoot());
    std::string out;
    value.toUTF8String(out);
    return out;
}

}  // namespace palvenor::paths
