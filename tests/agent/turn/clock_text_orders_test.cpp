// ctest-label: messages
#include "helper/agent-host/src/turn/clock_text_orders.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/runtime.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// The time before the call, cut to milliseconds like the result, is the lower bound. A result in
// seconds would fall below it and one in microseconds would break the limit of one minute, which
// otherwise leaves room for a slow machine.
TEST(ClockTextOrders, NowIsTheWallClockInMilliseconds) {
    auto const before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto const now = now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000);
}

// The emoji takes two UTF-16 units, so 119 letters and the emoji make 121. It is dropped whole, as
// keeping half of it would leave invalid text.
TEST(ClockTextOrders, TruncatesInUtf16UnitsAtCharacterBoundaries) {
    std::string const letters119(119, 'a');
    EXPECT_EQ(truncate_chars(letters119 + "\U0001F600", 120), letters119);
    EXPECT_EQ(truncate_chars(std::string(120, 'b'), 120), std::string(120, 'b'));
    EXPECT_EQ(truncate_chars("abc", 0), "");
    EXPECT_EQ(truncate_chars("\u00e9t\u00e9", 2), "\u00e9t");     // two-byte characters count one unit
    // The first emoji uses two of the three units, and the one left cannot hold the second.
    EXPECT_EQ(truncate_chars("\U0001F600\U0001F600", 3), "\U0001F600");
}

json::Value item(char const* status, json::Value at) {
    json::Value v = json::Value::object();
    v["status"] = status;
    // A null leaves the key out, which gives an item without a time.
    if (!at.is_null()) v["at"] = std::move(at);
    return v;
}

TEST(ClockTextOrders, SubagentItemsGoActiveFirstThenNewest) {
    // "pending" and "in_progress" rank alike, so their times 5 and 1 decide between them;
    // "completed" comes last although its 9 is the newest.
    std::vector<json::Value> items{item("completed", 9), item("in_progress", 1), item("pending", 5)};
    std::stable_sort(items.begin(), items.end(), by_activity_then_newest);
    EXPECT_EQ(items[0]["status"], "pending");
    EXPECT_EQ(items[1]["status"], "in_progress");
    EXPECT_EQ(items[2]["status"], "completed");

    EXPECT_TRUE(by_activity_then_newest(item("pending", 10), item("completed", 50)));
    EXPECT_TRUE(by_activity_then_newest(item("completed", 50), item("completed", 10)));
    EXPECT_FALSE(by_activity_then_newest(item("Pending", 50), item("completed", 60)));  // case matters
    // Fractions, values above the signed range and other types count 0; negatives count as written.
    EXPECT_FALSE(by_activity_then_newest(item("completed", 1.5), item("completed", 0)));
    // This is 2^64 - 1, too large for a signed 64-bit number; it counts as 0 and ties with the
    // other item.
    EXPECT_FALSE(by_activity_then_newest(item("completed", 18446744073709551615ull), item("completed", 0)));
    EXPECT_TRUE(by_activity_then_newest(item("completed", 0), item("completed", -4)));
    EXPECT_TRUE(by_activity_then_newest(item("completed", 1), item("completed", "9")));

    // For equal items the order says false both ways, so the stable sort keeps them as they came;
    // "n" tells them apart.
    std::vector<json::Value> equal{item("completed", 3), item("completed", 3)};
    equal[0]["n"] = 1;
    equal[1]["n"] = 2;
    std::stable_sort(equal.begin(), equal.end(), by_activity_then_newest);
    EXPECT_EQ(equal[0]["n"], 1);
}

TEST(ClockTextOrders, AgentListsGoByBrandThenModel) {
    auto rec = [](json::Value brand, json::Value model) {
        json::Value v = json::Value::object();
        if (!brand.is_null()) v["brand"] = std::move(brand);
        if (!model.is_null()) v["model"] = std::move(model);
        return v;
    };
    // A missing brand sorts like an empty one, before "claude", and the models are not looked at.
    EXPECT_TRUE(by_brand_then_model(rec(nullptr, "z"), rec("claude", "a")));
    EXPECT_FALSE(by_brand_then_model(rec(3, "a"), rec(nullptr, "a")));  // a number sorts like none
    EXPECT_TRUE(by_brand_then_model(rec("claude", "z"), rec("claudex", "a")));
    // Bytes are compared, so the capital "Z" (90) comes before "a" (97).
    EXPECT_TRUE(by_brand_then_model(rec("Zed", "a"), rec("abc", "a")));
    EXPECT_TRUE(by_brand_then_model(rec("claude", nullptr), rec("claude", "opus")));
    EXPECT_TRUE(by_brand_then_model(rec("claude", "opus"), rec("claude", "opus-4")));
    // Sorting needs a strict order: an item must not come before its equal.
    EXPECT_FALSE(by_brand_then_model(rec("claude", "opus"), rec("claude", "opus")));
}

}  // namespace
}  // namespace palvenor::agent
