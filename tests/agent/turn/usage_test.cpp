// ctest-label: messages
#include "helper/agent-host/src/turn/usage.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// A null size leaves the "size" key out, so used(3000) and used(3000, nullptr) both build a report
// without a size, not one whose size is null.
Value used(Value u, Value size = nullptr) {
    Value v = Value::object();
    v["used"] = std::move(u);
    if (!size.is_null()) v["size"] = std::move(size);
    return v;
}

// The amount is a Value and not a double so that a test can also pass a wrong type, such as the
// string "0.9".
Value cost(Value amount) { return Value{{"cost", Value{{"amount", std::move(amount)}}}}; }

TEST(TurnUsage, ContextFollowsUsableReports) {
    TurnUsage u;
    std::optional<double> last;
    // The half is rounded away from zero: 1000.5 is stored as 1001, in the context pair and in the
    // peak alike.
    parse_usage_meta(u, used(1000.5, 200000), last);
    ASSERT_TRUE(u.context);
    EXPECT_EQ(*u.context, (std::pair<std::int64_t, std::int64_t>{1001, 200000}));
    EXPECT_EQ(u.context_peak, 1001u);
    // A zero, negative or absent size makes the pair unusable, so the context keeps 1001 from the
    // first report while the peak still rises to 3000.
    for (Value size : {Value(0), Value(-5), Value(nullptr)}) {
        parse_usage_meta(u, used(3000, size), last);
        EXPECT_EQ(u.context->first, 1001) << size;
    }
    EXPECT_EQ(u.context_peak, 3000u);  // the peak still follows "used"
    // A negative "used" is taken into the pair, with -7.4 rounded to -7, but it can't lower the
    // peak.
    parse_usage_meta(u, used(-7.4, 100), last);
    EXPECT_EQ(*u.context, (std::pair<std::int64_t, std::int64_t>{-7, 100}));
    EXPECT_EQ(u.context_peak, 3000u);
    // Infinity has no integer value, so the report changes neither the pair nor the peak, although
    // its size of 100 is usable.
    parse_usage_meta(u, used(std::numeric_limits<double>::infinity(), 100), last);
    EXPECT_EQ(*u.context, (std::pair<std::int64_t, std::int64_t>{-7, 100}));
    EXPECT_EQ(u.context_peak, 3000u);
    parse_usage_meta(u, Value{{"_meta", Value{{"_claude/model", "claude-opus"}}}}, last);
    // An empty model name doesn't wipe the one already known.
    parse_usage_meta(u, Value{{"_meta", Value{{"_claude/model", ""}}}}, last);
    EXPECT_EQ(u.model, "claude-opus");
}

TEST(TurnUsage, CostAddsTheIncreaseSinceTheLastReport) {
    TurnUsage u;
    std::optional<double> last;
    // Reports carry a running amount, and `last` holds the previous one between calls. It is empty
    // here, so all of 0.12 counts; the next report adds only 0.30 - 0.12 = 0.18.
    parse_usage_meta(u, cost(0.12), last);
    EXPECT_NEAR(u.cost_total, 0.12, 1e-12);
    parse_usage_meta(u, cost(0.30), last);
    EXPECT_NEAR(u.cost_total, 0.30, 1e-12);
    parse_usage_meta(u, cost(0.05), last);  // went down: the whole amount
    EXPECT_NEAR(u.cost_total, 0.35, 1e-12);
    // A negative amount and a string are both ignored. They must leave `last` at 0.05 too, or the
    // next increase would be measured from a wrong base.
    parse_usage_meta(u, cost(-1), last);
    parse_usage_meta(u, cost("0.9"), last);
    EXPECT_NEAR(u.cost_total, 0.35, 1e-12);
    EXPECT_EQ(last, 0.05);
    EXPECT_TRUE(u.cost_known);

    // The next turn starts afresh but the session's running amount carries over.
    TurnUsage next;
    std::optional<double> carried = 0.30;
    parse_usage_meta(next, cost(0.40), carried);
    EXPECT_NEAR(next.cost_total, 0.10, 1e-12);
    // The comparison is exact although 0.40 - 0.30 is slightly more than 0.1 in doubles, so the
    // shown cost has to be rounded.
    EXPECT_EQ(shown_cost_usd(next, "api"), 0.1);
    // A known cost is still withheld for "subscription"; the line after checks that "api" shows
    // none before a cost was reported.
    EXPECT_EQ(shown_cost_usd(next, "subscription"), std::nullopt);
    EXPECT_EQ(shown_cost_usd(TurnUsage{}, "api"), std::nullopt);
}

TEST(TurnUsage, TokenReportsFromUsageAndModelUsage) {
    TurnUsage u;
    EXPECT_TRUE(parse_token_usage(u, Value{{"usage", Value{{"inputTokens", 10}, {"outputTokens", 5},
                                                           {"cachedReadTokens", 2}, {"cachedWriteTokens", 1},
                                                           {"cacheWriteInputTokens", 4}}}}));
    EXPECT_EQ(u.total, 21u);  // 10 + 5 + 2 + max(1, 4)
    EXPECT_EQ(u.cache_write, 4u);
    // Reports add up within a turn: input goes from 10 to 20, while the total gains nothing.
    EXPECT_TRUE(parse_token_usage(u, Value{{"usage", Value{{"inputTokens", 10}, {"totalTokens", -5}}}}));
    EXPECT_EQ(u.total, 21u);  // a negative total counts 0, not the sum
    EXPECT_EQ(u.input, 20u);

    // An empty model_usage array falls back to "usage".
    TurnUsage v;
    EXPECT_TRUE(parse_token_usage(v, Value{{"_meta", Value{{"quota", Value{{"model_usage", Value::array()}}}}},
                                           {"usage", Value{{"totalTokens", 7}}}}));
    EXPECT_EQ(v.total, 7u);

    TurnUsage w;
    Value elements = Value::array();
    // Elements with the same model merge at the place of the first one: "a" gets 3 + 1 = 4, then
    // 6.5 rounded to 7, which makes 11. "b" has no token_count and stays listed with 0, and the
    // model 12, not being a string, is listed under an empty name.
    elements.push_back(Value{{"model", "a"}, {"token_count", Value{{"inputTokens", 3}, {"cachedInputTokens", 1}}}});
    elements.push_back(Value{{"model", "b"}});
    elements.push_back(Value{{"model", "a"}, {"token_count", Value{{"totalTokens", 6.5}}}});
    elements.push_back(Value{{"model", 12}, {"token_count", Value{{"outputTokens", 2}}}});
    EXPECT_TRUE(parse_token_usage(w, Value{{"_meta", Value{{"quota", Value{{"model_usage", elements}}}}}}));
    ASSERT_EQ(w.models.size(), 3u);
    EXPECT_EQ(w.models[0], (std::pair<std::string, std::uint64_t>{"a", 11}));
    EXPECT_EQ(w.models[1], (std::pair<std::string, std::uint64_t>{"b", 0}));
    EXPECT_EQ(w.models[2], (std::pair<std::string, std::uint64_t>{"", 2}));
    EXPECT_EQ(w.cache_read, 1u);

    TurnUsage none;
    // A "usage" that isn't an object counts as no report: the result is false and the segment and
    // reported flags stay as they were.
    EXPECT_FALSE(parse_token_usage(none, Value{{"usage", "x"}}));
    EXPECT_TRUE(none.new_segment);
    EXPECT_FALSE(none.tokens_reported);
}

TEST(TurnUsage, TurnsWithoutTokensShowTheirContextPeaks) {
    TurnUsage u;
    std::optional<double> last;
    // Without token reports the total is the sum of each segment's highest context: max(5000,
    // 7000) + max(8000, 9000) = 16000. Setting new_segment is what separates the two; without it
    // only 9000 would count.
    parse_usage_meta(u, used(5000), last);
    parse_usage_meta(u, used(7000), last);
    u.new_segment = true;  // a tool call finished
    parse_usage_meta(u, used(8000), last);
    parse_usage_meta(u, used(9000), last);
    EXPECT_EQ(tokens_json(u).dump(), R"({"input":0,"output":0,"cache_read":0,"cache_write":0,"total":16000})");

    // A token report replaces the peaks gathered so far; later peaks count again.
    EXPECT_TRUE(parse_token_usage(u, Value{{"usage", Value{{"totalTokens", 100}}}}));
    EXPECT_EQ(tokens_json(u)["total"], 100);
    // 50 is far below the earlier 9000, so it counts only because the token report also began a
    // new segment: 100 + 50 = 150.
    parse_usage_meta(u, used(50), last);
    EXPECT_EQ(tokens_json(u)["total"], 150);
}

TEST(TurnUsage, ModelsListShowsTwelveWithCutNames) {
    TurnUsage u;
    // Each total equals its index, so the last check proves that the first twelve are kept in
    // order and that m12 is the one dropped.
    for (int i = 0; i < 13; ++i) u.models.emplace_back("m" + std::to_string(i), i);
    u.models[0].first = std::string(130, 'x');
    auto const list = models_json(u);
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[0]["model"], std::string(120, 'x'));
    EXPECT_EQ(list[11].dump(), R"({"model":"m11","total":11})");
}

}  // namespace
}  // namespace palvenor::agent
