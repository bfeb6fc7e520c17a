// ctest-label: adapters
#include "helper/agent-host/src/brands.h"

#include <thread>

#include <gtest/gtest.h>

#include "helper/agent-host/src/relay/rules.h"

using namespace palvenor;
using namespace palvenor::agent;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {
// Checks the shipped brand table and the lookups that turn settings, model names and brand text
// into a brand. Most tests walk a table of cases: the settings are parsed from JSON text, one
// lookup runs, and the input is printed on a mismatch. Many expected values are those of the
// shipped table, so changing that table means changing them here too.
json::Value J(char const* text) { return json::Value::parse(text); }

TEST(BrandTable, ParsesOnceForConcurrentFirstCallersAndHoldsTheShippedTable) {
    json::Value const* seen[2] = {nullptr, nullptr};
    // Two threads ask at the same time, so either may be the first caller; equal addresses show
    // that both got the same parsed table.
    std::thread a([&] { seen[0] = &brands_table(); });
    std::thread b([&] { seen[1] = &brands_table(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    auto const& t = brands_table();
    Strings keys;
    // The expected list is not alphabetical, so this also checks that the table keeps its keys in
    // written order.
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Strings{"about", "brands", "names", "levels_by_client", "models", "efforts", "queue_efforts",
                             "model_brands", "mode_surfaces", "permission_levels", "policy_mode_map",
                             "policy_ladder"}));
    // Every mode the policy names is one of the brand's modes.
    for (auto const& brand : brand_list())
        for (auto const& [level, mode] : t["policy_mode_map"][brand].items()) {
            bool found = false;
            for (auto const& m : t["mode_surfaces"][brand]["modes"]) found |= m["id"] == mode;
            EXPECT_TRUE(found) << brand << " " << level;
        }
    EXPECT_EQ(t["models"]["antigravity"].size(), 14u);
    EXPECT_EQ(t["mode_surfaces"]["codex"]["modes"][2]["description"],
              "Codex can edit files outside this workspace and run commands with network access. Exercise caution "
              "when using.");
}

TEST(BrandLookups, PlainLookups) {
    EXPECT_EQ(brand_list(), (Strings{"claude", "codex", "antigravity", "cursor", "grok"}));
    EXPECT_TRUE(is_brand("grok"));
    // Brand ids match exactly: a capital letter or an empty string is enough to be refused.
    for (auto b : {"agent", "gemini", "Claude", ""}) EXPECT_FALSE(is_brand(b)) << b;
    EXPECT_EQ(brand_name("cursor"), "Cursor CLI");
    EXPECT_EQ(brand_name("grok"), "Grok Build");
    // An unknown id still gets a display name, that of claude.
    EXPECT_EQ(brand_name("agent"), "Claude Code");
    EXPECT_EQ(brand_efforts("codex"), (Strings{"", "minimal", "low", "medium", "high", "xhigh"}));
    EXPECT_EQ(brand_efforts("cursor"), Strings{});
    // An unknown brand gives an empty list, just like cursor, which is known but has no efforts.
    EXPECT_EQ(brand_efforts("Claude"), Strings{});
    EXPECT_TRUE(brand_levels_by_client("cursor"));
    EXPECT_TRUE(brand_levels_by_client("grok"));
    EXPECT_FALSE(brand_levels_by_client("claude"));
}

TEST(BrandLookups, EnabledBrands) {
    struct Case {
        char const* choices;
        Strings want;
    } const cases[] = {
        {R"({"agent_acp_brands":["grok","nope",3,"grok","codex"]})", {"grok", "grok", "codex"}},
        {R"({"agent_acp_brands":[],"agent_acp_brand":"cursor"})", {"cursor"}},
        {R"({"agent_acp_brands":[],"agent_acp_brand":"Cursor"})", {}},
        {R"({"agent_acp_brands":"codex","agent_acp_brand":"codex"})", {"codex"}},
        {R"({"agent_acp_brands":["x"],"agent_acp_brand":7})", {}},
        {R"([1])", {}},
    };
    // Unknown names and non-strings are dropped from the list while order and duplicates stay, so
    // grok appears twice. An empty list, or one that is not an array, falls back to the single
    // agent_acp_brand, which must itself be a known brand. Settings that are no object give
    // nothing.
    for (auto const& c : cases) EXPECT_EQ(agent_acp_brands(J(c.choices)), c.want) << c.choices;
}

TEST(BrandLookups, BrandForModel) {
    struct Case {
        char const* model;
        Strings candidates;
        char const* want;
    } const cases[] = {
        {"claude-sonnet-4-6", {"claude", "antigravity"}, "antigravity"},
        {"claude-sonnet-4-6", {"claude"}, "claude"},
        {"gpt-oss-120b-medium", {"codex", "antigravity"}, "antigravity"},
        {"gpt-oss-120b-medium", {"codex"}, "codex"},
        {"o1", {"codex"}, "codex"},
        {"o12", {"codex"}, ""},
        {"o1-mini", {"codex"}, "codex"},
        {"  SONNET\t", {"claude"}, "claude"},
        {"\u00a0GROK-4\u2003", {"grok"}, "grok"},
        {"fable", {"codex"}, ""},
        {"fable", {"agent", "Claude"}, ""},
        {"   ", {"claude"}, ""},
        {"composer", {"claude", "cursor"}, "cursor"},
    };
    // The answer comes from the candidates alone, so fable finds nothing under codex. A model that
    // two candidates offer goes to antigravity although claude is listed first. A short name must
    // end or be followed by a dash: o1 and o1-mini match, o12 does not. Case and surrounding
    // spaces, Unicode ones included, are ignored.
    for (auto const& c : cases) EXPECT_EQ(brand_for_model(c.model, c.candidates), c.want) << c.model;
}

TEST(BrandLookups, ResolveBrand) {
    struct Case {
        char const* choices;
        char const* model;
        char const* want;
    } const cases[] = {
        {R"({"agent_acp_brands":["codex"]})", "fable", "codex"},
        {R"({"agent_acp_brand":"grok"})", "", "grok"},
        {R"({})", "", ""},
        {R"({})", "sonnet", "claude"},
        {R"({"agent_acp_brands":["codex","claude"],"agent_acp_brand":"claude"})", "", "claude"},
        {R"({"agent_acp_brands":["codex","claude"],"agent_acp_brand":"grok"})", "", "codex"},
        {R"({"agent_acp_brands":["codex","claude"]})", "opus", "claude"},
        {R"({"agent_acp_brands":["claude","antigravity"]})", "claude-sonnet-4-6", "antigravity"},
        {R"({"agent_acp_brands":["antigravity","claude"],"agent_acp_brand":"claude"})", "claude-opus-4-6-thinking",
         "antigravity"},
        {R"({"agent_acp_brand":"nope"})", "", ""},
    };
    // A model that matches an enabled brand decides first, even against the preferred
    // agent_acp_brand. Otherwise the preferred brand wins if it is enabled, then the first enabled
    // one: grok is not in the list of codex and claude, so codex is taken. With nothing enabled
    // the model may still pick a brand, as sonnet does, and without a model the result is empty.
    for (auto const& c : cases) EXPECT_EQ(resolve_brand(J(c.choices), c.model), c.want) << c.choices << " " << c.model;
}

TEST(BrandLookups, ModelIds) {
    auto const models = J(R"([
        {"modelId": null, "id": "opus"},
        {"modelId": 42},
        {"modelId": "sonnet [beta]"},
        {"modelId": "haiku [x] "},
        {"modelId": "a]b[c]"},
        {"modelId": "x[1][2]"},
        {"modelId": "  opus  "},
        {"id": "  "},
        {"name": "no id"},
        "text",
        {"modelId": "plain]"}
    ])");
    // A null modelId falls back to id, and a number becomes text. One bracketed suffix is cut, and
    // only when the raw text ends with it: x[1][2] keeps [1], while "haiku [x] " ends in a space
    // and keeps its brackets. Trimming comes after that, then the second opus is dropped as a
    // duplicate. Blank ids, entries without an id and plain strings are skipped.
    EXPECT_EQ(model_ids(models), (Strings{"opus", "42", "sonnet", "haiku [x]", "a]b", "x[1]", "plain]"}));
    EXPECT_EQ(model_ids(J(R"({"modelId":"opus"})")), Strings{});
}

TEST(BrandLookups, ParseAndNormalise) {
    // Empty text means the default brand; other text has to match exactly, and the error quotes it
    // unchanged, leading space included.
    EXPECT_EQ(parse_brand("").value(), "claude");
    for (auto b : {"claude", "codex", "cursor", "grok", "antigravity"}) EXPECT_EQ(parse_brand(b).value(), b);
    EXPECT_EQ(parse_brand("Claude").error().text, "unsupported agent brand `Claude`");
    EXPECT_EQ(parse_brand(" codex").error().text, "unsupported agent brand ` codex`");

    AgentSpec spec{"", "", ""};
    ASSERT_TRUE(normalize_agent_spec(spec));
    // The empty brand becomes claude, which also fills in its default model; codex below keeps its
    // model empty.
    EXPECT_EQ(spec, (AgentSpec{"claude", "fable", ""}));
    AgentSpec codex{"codex", "", "high"};
    ASSERT_TRUE(normalize_agent_spec(codex));
    EXPECT_EQ(codex, (AgentSpec{"codex", "", "high"}));
    AgentSpec blank{"claude", " ", ""};
    ASSERT_TRUE(normalize_agent_spec(blank));
    // A single space is not empty, so the default model does not replace it.
    EXPECT_EQ(blank.model, " ");
    AgentSpec bad{"gemini", "m", "e"};
    EXPECT_EQ(normalize_agent_spec(bad).error().text, "unsupported agent brand `gemini`");
    // A refused spec is left as it was, so the caller can still show what was asked for.
    EXPECT_EQ(bad, (AgentSpec{"gemini", "m", "e"}));
}

TEST(BrandLookups, ProgramDefaults) {
    Programs p;
    p.cursor_cli = "  \t";
    p.codex_cli = " /opt/codex ";
    p.codex_acp = "/opt/codex-acp";
    // A program path of nothing but white space counts as unset and gets the default, while a real
    // path is kept as written, outer spaces included. The claude_acp and antigravity_acp paths
    // have no default and stay empty.
    auto const filled = fill_program_defaults(p);
    EXPECT_EQ(filled.claude_code, "claude");
    EXPECT_EQ(filled.codex_cli, " /opt/codex ");
    EXPECT_EQ(filled.cursor_cli, "agent");
    EXPECT_EQ(filled.grok_cli, "grok");
    EXPECT_EQ(filled.codex_acp, "/opt/codex-acp");
    EXPECT_EQ(filled.claude_acp, "");
    EXPECT_EQ(filled.antigravity_acp, "");
}

TEST(BrandLookups, BrandSwitches) {
    struct Case {
        char const* member;
        char const* switches;
        bool want;
    } const cases[] = {
        {R"({})", R"({"claude":false})", false},
        {R"({})", R"({"claude":0})", true},
        {R"({})", R"([false])", true},
        {R"({"agent_acp_brands":["claude"]})", R"({"claude":false})", false},
        {R"({"agent_acp_brands":["claude","codex"]})", R"({"claude":false,"codex":false})", false},
        {R"({"agent_acp_brands":["claude","cursor"]})", R"({"claude":false})", true},
        {R"({"agent_acp_brand":"codex"})", R"({"claude":false})", true},
    };
    // Only a literal false switches a brand off; 0 or switches that are no object change nothing.
    // A member without brands is judged as claude. One with several is refused only when each of
    // them is off, so claude and cursor pass while cursor is on.
    for (auto const& c : cases)
        EXPECT_EQ(agent_brand_allowed(J(c.member), J(c.switches)), c.want) << c.member << " " << c.switches;
}
}  // namespace
