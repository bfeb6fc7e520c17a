// ctest-label: wire agent
#include "helper/agent-host/src/agent/adapters/utilities.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// A claude model left blank falls back to "fable", while a blank effort adds no variable. "Claude"
// and an empty brand take the same path as "claude". Grok gets an empty list even when both
// settings are filled in.
TEST(AdapterEnv, VariablesByBrand) {
    struct Case {
        char const* brand;
        AdapterSettings settings;
        EnvList env;
    };
    // Codex packs its settings into one JSON string and leaves out blank fields, so {"", "low"}
    // gives only the effort key. With both blank, CODEX_CONFIG itself is absent, but
    // INITIAL_AGENT_MODE stays.
    Case const cases[] = {
        {"claude", {}, {{"ANTHROPIC_MODEL", "fable"}}},
        {"claude", {"m2", "max"}, {{"ANTHROPIC_MODEL", "m2"}, {"CLAUDE_CODE_EFFORT_LEVEL", "max"}}},
        {"Claude", {"m", ""}, {{"ANTHROPIC_MODEL", "m"}}},
        {"", {}, {{"ANTHROPIC_MODEL", "fable"}}},
        {"grok", {"m", "high"}, {}},
        {"codex", {"m1", "high"},
         {{"CODEX_CONFIG", R"({"model":"m1","model_reasoning_effort":"high"})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
        {"codex", {"", "low"},
         {{"CODEX_CONFIG", R"({"model_reasoning_effort":"low"})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
        {"codex", {}, {{"INITIAL_AGENT_MODE", "read-only"}}},
        {"cursor", {"m", "e"}, {{"NO_OPEN_BROWSER", "1"}}},
        {"antigravity", {}, {{"NO_BROWSER", "true"}}},
    };
    for (auto const& c : cases) EXPECT_EQ(adapter_env(c.brand, c.settings), c.env) << c.brand;
}

TEST(ByBrandThenModel, OrdersMissingFirstThenBytes) {
    auto const entries = json::Value::parse(R"([
        {"brand":"codex","model":"b"},
        {"brand":"claude","model":"opus-x"},
        {"brand":"claude","model":"opus"},
        {"brand":"claude"},
        {"brand":5,"model":"z"},
        {"model":"a"},
        {"brand":"Zed"},
        {"brand":"claude","model":"Opus"}
    ])");
    std::vector<json::Value> v(entries.begin(), entries.end());
    // A brand that is not a string ranks with a missing one. The entry with brand 5 therefore ties
    // with the one that has no brand, and their models decide: "a" goes before "z" although it
    // came later in the input. Bytes put "Zed" before "claude" and "Opus" before "opus".
    std::stable_sort(v.begin(), v.end(), by_brand_then_model);
    std::vector<std::string> got;
    for (auto const& e : v) got.push_back(e.dump());
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"model":"a"})", R"({"brand":5,"model":"z"})", R"({"brand":"Zed"})",
                       R"({"brand":"claude"})", R"({"brand":"claude","model":"Opus"})",
                       R"({"brand":"claude","model":"opus"})", R"({"brand":"claude","model":"opus-x"})",
                       R"({"brand":"codex","model":"b"})"}));
    // std::stable_sort needs a strict ordering, so an entry must never sort before itself.
    EXPECT_FALSE(by_brand_then_model(v[0], v[0]));
}

TEST(ByBrandThenModel, AgentListsGoByBrandThenModel) {
    // A null argument leaves the key out, so these records have a missing member, not a null one.
    auto rec = [](json::Value brand, json::Value model) {
        json::Value v = json::Value::object();
        if (!brand.is_null()) v["brand"] = std::move(brand);
        if (!model.is_null()) v["model"] = std::move(model);
        return v;
    };
    EXPECT_TRUE(by_brand_then_model(rec(nullptr, "z"), rec("claude", "a")));
    EXPECT_FALSE(by_brand_then_model(rec(3, "a"), rec(nullptr, "a")));  // a number sorts like none
    // The brand settles the order before the models are looked at: "claude" is a prefix of
    // "claudex" and wins despite its later model "z".
    EXPECT_TRUE(by_brand_then_model(rec("claude", "z"), rec("claudex", "a")));
    EXPECT_TRUE(by_brand_then_model(rec("Zed", "a"), rec("abc", "a")));
    EXPECT_TRUE(by_brand_then_model(rec("claude", nullptr), rec("claude", "opus")));
    EXPECT_TRUE(by_brand_then_model(rec("claude", "opus"), rec("claude", "opus-4")));
    EXPECT_FALSE(by_brand_then_model(rec("claude", "opus"), rec("claude", "opus")));
}

}  // namespace
}  // namespace palvenor::agent
