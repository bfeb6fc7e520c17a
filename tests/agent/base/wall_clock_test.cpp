// ctest-label: messages
#include "helper/agent-host/src/base/wall_clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// Brackets the result between a system clock reading taken just before and one minute later, so a
// wrong unit or epoch fails while a slow machine still passes.
TEST(WallClock, NowIsTheWallClockInMilliseconds) {
    auto const before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto const now = now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace palvenor::agent
