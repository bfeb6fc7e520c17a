// ctest-label: messages
#include "helper/agent-host/src/base/values.h"

#include <string>

#include <gtest/gtest.h>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// Checks that the limit counts UTF-16 units and that no character is split. An emoji takes two
// units, so after 119 letters it does not fit into 120 and is dropped whole.
TEST(Values, TruncatesInUtf16UnitsAtCharacterBoundaries) {
    std::string const letters119(119, 'a');
    EXPECT_EQ(truncate_chars(letters119 + "\U0001F600", 120), letters119);
    EXPECT_EQ(truncate_chars(std::string(120, 'b'), 120), std::string(120, 'b'));
    EXPECT_EQ(truncate_chars("abc", 0), "");
    EXPECT_EQ(truncate_chars("\u00e9t\u00e9", 2), "\u00e9t");     // two-byte characters count one unit
    EXPECT_EQ(truncate_chars("\U0001F600\U0001F600", 3), "\U0001F600");
}

}  // namespace
}  // namespace palvenor::agent
