// ctest-label: relay agent
// The two orders of agent lists and of a turn's subagent items, applied with a stable sort.
#include <gtest/gtest.h>

#include <algorithm>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/subagents.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// Takes the list by value, so the caller's list keeps its input order for the next use. The stable
// sort leaves items that compare equal in input order, so the returned tags show ties as well as
// order. An item needs a text under "tag", since it is read as a std::string.
std::vector<std::string> sorted_tags(std::vector<Value> items, bool (*before)(Value const&, Value const&)) {
    std::ranges::stable_sort(items, before);
    std::vector<std::string> tags;
    for (auto const& item : items) tags.push_back(item["tag"].get<std::string>());
    return tags;
}

// Byte order puts "Upper" (brand "Zeta") ahead of the claude records because 'Z' is 0x5A and 'c'
// is 0x63. "claude" comes before "claudex" as its prefix, and "claudex" before "codex" because 'l'
// is less than 'o'. "none" is expected ahead of "number" although it stands later in the input,
// which fits their models "a" and "z" deciding once both brands count alike.
TEST(Ordering, AgentListsByBrandThenModel) {
    std::vector<Value> const items = {
        Value{{"tag", "codex"}, {"brand", "codex"}},
        Value{{"tag", "claude-opus"}, {"brand", "claude"}, {"model", "opus"}},
        Value{{"tag", "claude-none"}, {"brand", "claude"}},
        Value{{"tag", "number"}, {"brand", 7}, {"model", "z"}},
        Value{{"tag", "none"}, {"model", "a"}},
        Value{{"tag", "claudex"}, {"brand", "claudex"}},
        Value{{"tag", "Upper"}, {"brand", "Zeta"}},
        Value{{"tag", "claude-opus-2"}, {"brand", "claude"}, {"model", "opus"}},
        Value{{"tag", "claude-model-number"}, {"brand", "claude"}, {"model", 3}},
    };
    // Not a text first (a number brand like a missing one, keeping their order), then byte order
    // with a prefix first; equal records keep their order.
    EXPECT_EQ(sorted_tags(items, by_brand_then_model),
              (std::vector<std::string>{"none", "number", "Upper", "claude-none", "claude-model-number", "claude-opus",
                                        "claude-opus-2", "claudex", "codex"}));
}

TEST(Ordering, SubagentsByActivityThenNewest) {
    struct Case {
        std::vector<Value> items;
        std::vector<std::string> order;
    };
    // In the first row "done" has the newest time and still comes last, so activity outranks time.
    // "Pending" with a capital does not count as active, or its later time would put it first. The
    // third row fits 5.5 and 18446744073709551615 both counting as 0: the order is then 1, 0, 0,
    // -1, with the two zeros in input order. A missing time sorts after 3.
    Case const cases[] = {
        {{Value{{"tag", "done"}, {"status", "completed"}, {"at", 9}},
          Value{{"tag", "working"}, {"status", "in_progress"}, {"at", 1}},
          Value{{"tag", "waiting"}, {"status", "pending"}, {"at", 5}}},
         {"waiting", "working", "done"}},
        {{Value{{"tag", "capital"}, {"status", "Pending"}, {"at", 1}},
          Value{{"tag", "active"}, {"status", "pending"}, {"at", 0}}},
         {"active", "capital"}},
        {{Value{{"tag", "fraction"}, {"status", "completed"}, {"at", 5.5}},
          Value{{"tag", "negative"}, {"status", "completed"}, {"at", -1}},
          Value{{"tag", "huge"}, {"status", "completed"}, {"at", 18446744073709551615ull}},
          Value{{"tag", "one"}, {"status", "completed"}, {"at", 1}}},
         {"one", "fraction", "huge", "negative"}},
        {{Value{{"tag", "first"}, {"status", "failed"}, {"at", 3}},
          Value{{"tag", "second"}, {"status", "failed"}, {"at", 3}},
          Value{{"tag", "missing"}, {"status", "failed"}}},
         {"first", "second", "missing"}},
    };
    for (auto const& c : cases) EXPECT_EQ(sorted_tags(c.items, by_activity_then_newest), c.order);
}

}  // namespace
}  // namespace palvenor::agent
