// ctest-label: chats agent
#include "helper/agent-host/src/chat/thread/items.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;

namespace PALVENOR_TEST_UNIT {
Value parse(std::string const& text) { return Value::parse(text); }

// The last step that is pending or in progress gives "doing", by its command or, if that is empty,
// its title. A completed subagent shows no step, even if one is still marked as in progress.
TEST(ThreadItems, SummarisesASubagentAndItsCurrentStep) {
    struct Case {
        std::string item;
        std::vector<std::string> steps;
        char const* member;
        Value want;
    };
    std::string const running = R"({"id":"s1","status":"in_progress","sub":{"model":"m"}})";
    // Token counts are rounded, 12.5 to 13, and negative or non-number values become 0. Times are
    // whole milliseconds since 1970, so -1 is the last millisecond of 1969 and 1.5 gives an empty
    // text. The id is trimmed in the result, but the status is not.
    Case const cases[] = {
        // The step's parent is compared with the untrimmed id.
        {R"({"id":" s1 ","status":"in_progress","sub":{"model":"m"}})",
         {R"({"parent":"s1","status":"in_progress","command":"ls"})"}, "doing", ""},
        {R"({"id":" s1 ","status":"in_progress","sub":{"model":"m"}})", {}, "id", "s1"},
        {running, {R"({"parent":"s1","status":"in_progress","command":"ls"})"}, "doing", "ls"},
        {running,
         {R"({"parent":"s1","status":"in_progress","command":"first"})",
          R"({"parent":"s1","status":"pending","command":"second"})"},
         "doing", "second"},
        {running, {R"({"parent":"s1","status":"in_progress","title":"Reading files"})"}, "doing", "Reading files"},
        {running, {R"({"parent":"s1","status":"in_progress","command":"","title":"t"})"}, "doing", "t"},
        {running, {R"({"parent":"s1","status":"completed","command":"done"})"}, "doing", ""},
        {R"({"id":"s1","status":"completed"})", {R"({"parent":"s1","status":"in_progress","command":"ls"})"}, "doing", ""},
        {R"({"sub":{"tokens":12.5}})", {}, "tokens", 13},
        {R"({"sub":{"tokens":-3}})", {}, "tokens", 0},
        {R"({"sub":{"tokens":"9"}})", {}, "tokens", 0},
        {R"({"sub":{"tools":4}})", {}, "tools", 4},
        {R"({"at":1.5})", {}, "since", ""},
        {R"({"at":0})", {}, "since", "1970-01-01T00:00:00.000Z"},
        {R"({"end":-1})", {}, "ended", "1969-12-31T23:59:59.999Z"},
        {R"({"title":")" + std::string(200, 'a') + R"("})", {}, "title", std::string(120, 'a')},
        {R"({"title":")" + [] {
             // The title is cut at 120 UTF-16 units. These 100 characters take 200 units, so 60 of
             // them remain.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }() + R"("})",
         {}, "title", [] {
             std::string s;
             for (int i = 0; i < 60; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }()},
        {R"({"status":" x "})", {}, "status", " x "},
    };
    // The item itself is in the list too, as in a full thread; it has no parent and so is not
    // taken for a step.
    for (auto const& c : cases) {
        auto const item = parse(c.item);
        std::vector<Value> all{item};
        for (auto const& s : c.steps) all.push_back(parse(s));
        auto const summary = thread_item_json(item, all);
        EXPECT_EQ(summary[c.member], c.want) << c.item << " " << c.member;
    }
    // Members in their order, with every default.
    EXPECT_EQ(thread_item_json(Value::object(), {}).dump(),
              R"({"id":"","title":"","type":"","model":"","status":"","since":"","ended":"","tokens":0,"tools":0,"doing":""})");
}

TEST(ThreadItems, FindsKeepsAndDrops) {
    std::vector<Value> const values = {parse(R"({"id":7})"), parse(R"({"id":"a","n":1})"), parse(R"({"id":"a","n":2})")};
    // Two entries share the id "a", and the first one is returned.
    EXPECT_EQ(find_by_id(values, "a").value()["n"], 1);
    // The number 7 is not the text "7": an id that is not a string is not found.
    EXPECT_FALSE(find_by_id(values, "7"));

    std::vector<ChatMessage> messages = {parse(R"({"cid":"a"})"), parse(R"({"cid":"b"})"), parse(R"({"x":1})"),
                                         parse(R"({"cid":"c"})")};
    // A message goes if its cid is in either set. The one without a cid stays, as neither set
    // holds the empty text.
    drop_messages_in_sets(messages, {"a"}, {"c"});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["cid"], "b");
    // A missing cid counts as the empty text, so a set that holds "" removes such messages.
    drop_messages_in_sets(messages, {}, {""});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["cid"], "b");
}
}  // namespace
