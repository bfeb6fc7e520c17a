// ctest-label: paths
#include <gtest/gtest.h>

#include <string>

#include "workspace-paths/unicode.h"

namespace palvenor::paths {
namespace PALVENOR_TEST_UNIT {

TEST(LowerCaseFull, AsciiLowersAsTheFullMappingDoes) {
    // Every ASCII character, lowered alone and again with one letter beyond ASCII after it (which
    // takes the full mapping): the ASCII part comes out the same both ways.
    std::string ascii;
    for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
    auto const alone = lower_case_full(ascii);
    auto const with_more = lower_case_full(ascii + "\xC3\x89");  // É
    EXPECT_EQ(with_more, alone + "\xC3\xA9");                    // é
    EXPECT_EQ(lower_case_full("Unreal Editor"), "unreal editor");
}

TEST(LowerCaseFull, BeyondAsciiTakesTheFullMapping) {
    struct Case {
        std::string in, out;
    };
    Case const cases[] = {
        {"\xC3\x84PFEL", "\xC3\xA4pfel"},       // ÄPFEL
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ: a sigma before a letter is σ
        {"\xC4\xB0", "i\xCC\x87"},              // İ lowers to i and a combining dot
    };
    for (auto const& c : cases) EXPECT_EQ(lower_case_full(c.in), c.out) << c.in;
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::paths
