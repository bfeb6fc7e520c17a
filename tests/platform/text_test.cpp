// ctest-label: platform
#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/error.h"

using namespace palvenor;

TEST(Text, ControlCharactersAreWrittenAsEscapesInLinesAndFailures) {
    struct Case { std::string in, out; };
    // Newline, return and tab get their short names, other ASCII controls \x and two hex digits. A
    // backslash already in the text is not doubled, so the result can't be turned back into the
    // input with certainty. The explicit length 18 keeps the text after the embedded nul, where a
    // plain literal would stop.
    Case const cases[] = {
        {"plain text, caf\xC3\xA9 \\n stays", "plain text, caf\xC3\xA9 \\n stays"},
        {"palvenor-helper://unpair\n08:40:00 [ws] Paired with x", "palvenor-helper://unpair\\n08:40:00 [ws] Paired with x"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0bell\a del\x7f us\x1f", 18), "nul\\x00bell\\x07 del\\x7f us\\x1f"},
        {"\xC2\x85 and \xFF stay", "\xC2\x85 and \xFF stay"},  // bytes above 0x7f are not ASCII controls
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::escape_controls(c.in), c.out);
        // The failure text must match the escaped form, so an error built from outside text stays
        // on one line.
        EXPECT_EQ(fail(c.in).error().text, c.out);
    }
}

TEST(Text, LossyDecodingKeepsGoing) {
    struct Case { std::string in, out; };
    // The number of replacements depends on how far a sequence was well formed. E2 82 is a proper
    // start that was cut off, so it gives one. After ED only 80 to 9F may follow, so in ED A0 80
    // each byte fails alone and gives three.
    Case const cases[] = {
        {"plain", "plain"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xc3\xa9\xc0\xaf", "\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) EXPECT_EQ(text::decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_FALSE(text::is_valid_utf8("a\xff"));
    EXPECT_TRUE(text::is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(Text, LengthsAndCuts) {
    // Eight bytes, four scalars and five UTF-16 units, because the emoji takes two units. A cut
    // never splits a character: at 3 units only a and é fit, which make 2.
    std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
    EXPECT_EQ(text::utf16_length(s), 5u);
    EXPECT_EQ(text::scalar_count(s), 4u);
    EXPECT_EQ(text::cut_utf16(s, 3), "a\xc3\xa9");  // the emoji's two units do not fit
    EXPECT_EQ(text::cut_utf16(s, 4), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text::cut_scalars(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text::cut_utf16(s, 100), s);
}

TEST(Text, TrimAndValidityAgreeWithDecodingEveryCharacter) {
    // The plain forms: decode every character from the start.
    auto slow_trim = [](std::string_view s) {
        // Tells whether white space starts at i and sets len to the bytes to step over, in both
        // outcomes.
        auto space_at = [&](std::size_t i, std::size_t& len) {
            auto const c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                len = 1;
                return c == ' ' || (c >= 0x09 && c <= 0x0D);
            }
            // Holds the spaces that the pieces below can form, also by joining, such as E3 80
            // followed by 80. A new piece that is white space must be listed here too.
            static std::string_view const spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                                      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                      "\xE2\x81\x9F", "\xE3\x80\x80", "\xE2\x80\x85"};
            for (auto sp : spaces)
                if (s.substr(i).starts_with(sp)) {
                    len = sp.size();
                    return true;
                }
            len = 1;
            while (i + len < s.size() && len < 4 && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
            // A run that is not one valid character is stepped over a byte at a time. That can't
            // find a false space inside it, since no listed space begins with a continuation byte.
            if (!text::is_valid_utf8(s.substr(i, len))) len = 1;
            return false;
        };
        std::size_t start = 0, len = 0;
        while (start < s.size() && space_at(start, len)) start += len;
        // The end moves only past characters that are not white space, so inner spaces stay and
        // trailing ones fall away. A text of white space alone leaves end at start and gives an
        // empty view.
        std::size_t end = start;
        for (std::size_t i = start; i < s.size(); i += len)
            if (!space_at(i, len)) end = i + len;
        return s.substr(start, end - start);
    };
    // Texts made of pieces that meet white space, stray continuation bytes and cut sequences at the ends.
    std::string_view const pieces[] = {" ", "\t", "\r\n", "\x0b", "a", "}", "\xC2\xA0", "\xE3\x80\x80",
                                       "\xE2\x80\xA8", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80", "\x80",
                                       "\xE3\x80", "\xE3", "\xFF", "\xC2", "\xA0", "\xE2\x80\x8B"};
    std::size_t const n = std::size(pieces);
    // Tries all 19 x 19 x 19 = 6859 joins, so that sequences are completed or broken across the
    // seams between pieces.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t c = 0; c < n; ++c) {
                std::string s = std::string(pieces[a]) + std::string(pieces[b]) + std::string(pieces[c]);
                ASSERT_EQ(text::trim_white_space(s), slow_trim(s)) << s;
                // Puts the same bytes at two offsets, once between ASCII runs and once at the very
                // end, where a cut sequence has nothing after it.
                std::string long_text = std::string(13, 'x') + s + std::string(9, 'y') + s;
                // Valid exactly when the lossy decoding changes nothing.
                bool const valid = text::decode_utf8_lossy(long_text) == long_text;
                ASSERT_EQ(text::is_valid_utf8(long_text), valid) << long_text;
            }
}
