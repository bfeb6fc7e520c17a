// ctest-label: chats agent
#include "helper/agent-host/src/chat/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;

namespace PALVENOR_TEST_UNIT {

std::string const kEllipsis = "\xE2\x80\xA6";
std::string const kSmile = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

Value stored(Value const& message) { return compact_history(message, kStoredBudget); }
std::vector<std::string> keys_of(Value const& map) {
    std::vector<std::string> out;
    for (auto const& [k, v] : map.items()) out.push_back(k);
    return out;
}


TEST(HistoryCompaction, EmptyMessageAndTheSixKeysInOrder) {
    auto const out = stored(Value::object());
    EXPECT_EQ(json_text(out), R"({"role":"","kind":"","content":"","tool_log":null,"actions":null,"extra":null})");
    // Keys other than the six (and cid, state) travel in extra; odd types still give a stored form.
    Value m = {{"cid", "h1"}, {"state", {{"x", 1}}}, {"role", 5}, {"kind", 0}, {"content", {1, 2}}, {"seq", 3}};
    EXPECT_EQ(json_text(stored(m)),
              R"({"role":5,"kind":"","content":"","tool_log":null,"actions":null,"extra":{"seq":3}})");
    EXPECT_EQ(history_json(m), history_json(m));
    EXPECT_EQ(m["cid"], "h1");  // the message itself is not changed
}

TEST(HistoryCompaction, ContentKeepsItsEndWithinTheCap) {
    struct Case {
        std::string content;
        std::string expected;
    };
    std::string const a94998(94998, 'a'), a94999(94999, 'a'), a95000(95000, 'a');
    Case const cases[] = {
        {a95000, a95000},                                       // exactly the cap: whole
        {"b" + a95000, kEllipsis + a94999},                     // one over: the mark and the last 94999
        {"b" + kSmile + a94998, kEllipsis + a94998},            // the cut would split a surrogate pair
        {"short", "short"},
    };
    for (auto const& c : cases) {
        auto const out = stored(Value{{"content", c.content}});
        EXPECT_EQ(out["content"].get<std::string>(), c.expected) << c.content.size();
    }
}

TEST(HistoryCompaction, LogCapsDropTheOldestEighthPassByPass) {
    // A tool log that is not set is null; an empty list stays; a too large non-list is null.
    struct Case {
        Value tool_log;
        Value expected;
    };
    Case const cases[] = {
        {0, nullptr}, {false, nullptr}, {"", nullptr}, {Value::array(), Value::array()},
        {std::string(100000, 'x'), nullptr}, {"kept", "kept"},
    };
    for (auto const& c : cases) EXPECT_EQ(stored(Value{{"tool_log", c.tool_log}})["tool_log"], c.expected) << c.tool_log;

    // Actions of 19001 bytes lose their first ceil(16 / 8) = 2 entries.
    Value actions = Value::array();
    actions.push_back(std::string(1192, 'f'));
    for (int i = 0; i < 15; ++i) actions.push_back(std::string(1184, static_cast<char>('a' + i)));
    ASSERT_EQ(json_size(actions), 19001u);
    Value expected(actions.begin() + 2, actions.end());
    EXPECT_EQ(stored(Value{{"actions", actions}})["actions"], expected);

    // Far over the cap: 17 -> 14 -> 12 -> 10 -> 8 entries (3, 2, 2, 2 dropped per pass).
    Value many = Value::array();
    for (int i = 0; i < 17; ++i) many.push_back(std::string(2000, static_cast<char>('a' + i)));
    EXPECT_EQ(cap_log_value(many, 19000), Value(many.begin() + 9, many.end()));
    EXPECT_EQ(cap_log_value(Value{{"big", std::string(20000, 'x')}}, 19000), nullptr);
}

TEST(HistoryCompaction, QuestionsSettleTheirState) {
    struct Case {
        char const* message;
        char const* extra;
    };
    Case const cases[] = {
        // nothing keeps it open: expired
        {R"({"kind":"ask","state":{"request_id":"r"},"acp":false,"relay":0,"turn":null})",
         R"({"turn":null,"decided":"expired","acp":false,"relay":0})"},
        // an open relayed question of the agent stays open and only loses "sending"
        {R"({"kind":"ask","state":{"a":1},"acp":true,"relay":true,"sending":true,"q":1})",
         R"({"relay":true,"q":1,"acp":true})"},
        // a plan is not kept open by acp and relay; without a running turn it expires
        {R"({"kind":"plan","state":{"a":1},"acp":true,"relay":true})",
         R"({"relay":true,"decided":"expired","acp":true})"},
        // a running turn keeps any question open
        {R"({"kind":"approval","state":{"a":1},"turn":"t"})", R"({"turn":"t"})"},
        // a decided question without a state is left as it is
        {R"({"kind":"ask","decided":"allow","sending":true})", R"({"sending":true,"decided":"allow"})"},
        // decided with a state: stays decided (the removals move the last key into each gap)
        {R"({"kind":"approval","state":{"a":1},"decided":"deny"})", R"({"decided":"deny"})"},
        // other kinds are not questions
        {R"({"kind":"text","acp":true})", R"({"acp":true})"},
    };
    for (auto const& c : cases) {
        auto const out = stored(Value::parse(c.message));
        EXPECT_EQ(json_text(out["extra"]), c.extra) << c.message;
    }
}

TEST(HistoryCompaction, ExtraFitsTheTotalBudget) {
    // A rest of exactly 190000 bytes is kept untouched, diffs and all; one byte more strips the diff.
    auto rest_of = [](std::size_t thinking) {
        return Value{{"acp_tools", Value::array({Value{{"id", "t1"}, {"diff", "d"}, {"output", "o"}}})},
                     {"thinking", std::string(thinking, 'a')}};
    };
    auto const base = json_size(rest_of(0));
    auto const exact = rest_of(190000 - base);
    ASSERT_EQ(json_size(exact), 190000u);
    EXPECT_EQ(stored(exact)["extra"], exact);
    auto const over = stored(rest_of(190001 - base));
    EXPECT_EQ(json_text(over["extra"]["acp_tools"]), R"([{"id":"t1"}])");
    EXPECT_EQ(over["extra"]["thinking"].get<std::string>().size(), 190001 - base);  // not cut: stripping sufficed
}

TEST(HistoryCompaction, PresetsCutInTheirOrder) {
    // Stored: tool entries are stripped before the thinking is looked at, so the thinking stays whole.
    Value big_diff = {{"thinking", std::string(40000, 't')},
                      {"acp_tools", Value::array({Value{{"id", "t1"}, {"diff", std::string(160000, 'd')}}})}};
    auto const s = stored(big_diff);
    EXPECT_EQ(s["extra"]["thinking"].get<std::string>().size(), 40000u);
    EXPECT_EQ(json_text(s["extra"]["acp_tools"]), R"([{"id":"t1"}])");
    // Streaming: the thinking is cut first, and that alone suffices, so the diff stays.
    Value small_diff = {{"thinking", std::string(40000, 't')},
                        {"acp_tools", Value::array({Value{{"id", "t1"}, {"diff", std::string(1000, 'd')}}})}};
    auto const st = compact_history(small_diff, kStreamingBudget);
    EXPECT_EQ(st["extra"]["thinking"].get<std::string>(), kEllipsis + std::string(8000, 't'));
    EXPECT_EQ(st["extra"]["acp_tools"][0]["diff"].get<std::string>().size(), 1000u);
    // The same message stored: it fits, nothing is cut.
    EXPECT_EQ(stored(small_diff)["extra"], small_diff);
}

TEST(HistoryCompaction, DroppedToolEntriesAreCounted) {
    auto tools = [] {
        Value list = Value::array();
        for (int i = 0; i < 10; ++i) list.push_back(Value{{"id", std::to_string(i)}, {"name", std::string(30000, 'n')}});
        return list;
    };
    struct Case {
        Value earlier;  // null: no earlier count
        int expected;
    };
    Case const cases[] = {{nullptr, 4}, {3, 7}, {-1, 4}, {"x", 4}, {2.5, 4}};
    for (auto const& c : cases) {
        Value m = {{"acp_tools", tools()}};
        if (!c.earlier.is_null()) m["acp_tools_trimmed"] = c.earlier;
        m["seq"] = 1;
        auto const extra = stored(m)["extra"];
        EXPECT_EQ(extra["acp_tools_trimmed"], c.expected) << c.earlier;
        ASSERT_EQ(extra["acp_tools"].size(), 6u);
        EXPECT_EQ(extra["acp_tools"][0]["id"], "4");  // the oldest went
        // An earlier count is replaced in place; a new one is appended.
        using Keys = std::vector<std::string>;
        auto const order = c.earlier.is_null() ? Keys{"acp_tools", "seq", "acp_tools_trimmed"}
                                               : Keys{"acp_tools", "acp_tools_trimmed", "seq"};
        EXPECT_EQ(keys_of(extra), order);
        EXPECT_LE(json_size(extra), 190000u);
    }
}

TEST(HistoryCompaction, WholeKeysGoLargestFirst) {
    // "a" and "b" are equally large: the earlier one goes, and the last key takes its place.
    Value m = {{"a", std::string(100000, 'a')}, {"b", std::string(100000, 'b')}, {"c", "small"}, {"d", "x"}};
    auto const extra = stored(m)["extra"];
    EXPECT_EQ(keys_of(extra), (std::vector<std::string>{"d", "b", "c"}));
    // Nothing fits: an empty map, not null.
    Value huge = {{"a", std::string(200000, 'a')}};
    EXPECT_EQ(json_text(stored(huge)["extra"]), "{}");
}
}  // namespace
