// ctest-label: platform
#include "platform/text.h"

#include <gtest/gtest.h>

using namespace palvenor;

TEST(Text, LossyDecodingKeepsGoing) {
    struct Case { std::string in, out; };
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
    std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
    EXPECT_EQ(text::utf16_length(s), 5u);
    EXPECT_EQ(text::scalar_count(s), 4u);
    EXPECT_EQ(text::cut_utf16(s, 3), "a\xc3\xa9");  // the emoji's two units do not fit
    EXPECT_EQ(text::cut_utf16(s, 4), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text::cut_scalars(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text::cut_utf16(s, 100), s);
}
