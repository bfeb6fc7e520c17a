// ctest-label: chats agent
#include "helper/agent-host/src/chat/thread/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/records.h"
#include "test_support/chat_wire.h"

using namespace palvenor;
using namespace palvenor::agent;
using fakes::ScriptedAnswer;
using json::Value;
using test::ChatWire;

namespace PALVENOR_TEST_UNIT {

// These tests run the chat records client against an in-memory records API and compare the
// requests it sends, as well as the values it returns, with exact texts. ChatWire ties the two
// together: a test seeds the API or scripts its answers, runs one client call to its end, then
// reads the API's request log. The log is cleared after seeding, so the counts cover the tested
// call alone. The last test needs no API: it feeds plain message values to the two functions that
// gather them by cid.
std::string target(fakes::LoggedRequest const& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; }

// Numbers start at 1, so a listing sorted by seq returns the message with seq i + 1 at index i.
void put_messages(fakes::RecordsApi& api, std::string const& session, int count) {
    for (int i = 1; i <= count; ++i)
        api.put("ai_chat_messages", Value{{"session", session}, {"seq", i}, {"role", "user"}, {"content", "m"}});
}


TEST(ChatRecords, ListsASessionsMessagesInPagesOf500) {
    struct Case {
        int stored;
        std::size_t requests;
    };
    // A page shorter than 500 ends the listing. With 500 stored, the first page is full and looks
    // like any other, so a second, empty one must be read; 1250 gives pages of 500, 500 and 250,
    // hence three requests.
    Case const cases[] = {{0, 1}, {500, 2}, {1250, 3}};
    for (auto const& c : cases) {
        ChatWire wire;
        put_messages(wire.api, "s1", c.stored);
        // Records of a second session show that the filter is applied: without it each count below
        // would be three too high.
        put_messages(wire.api, "other", 3);
        wire.api.clear_log();
        auto got = wire.run(wire.records->session_messages("s1"));
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->size(), static_cast<std::size_t>(c.stored));
        for (int i = 0; i < c.stored; ++i) ASSERT_EQ((*got)[static_cast<std::size_t>(i)]["seq"], i + 1);
        auto const log = wire.api.log_of("GET", "/api/collections/");
        ASSERT_EQ(log.size(), c.requests) << c.stored;
        // Pages count from 1 while the log counts from 0. skipTotal=1 leaves the total out of the
        // answer, which is why the end has to be found from the length of a page.
        for (std::size_t page = 1; page <= log.size(); ++page)
            EXPECT_EQ(target(log[page - 1]),
                      fmt::format("/api/collections/ai_chat_messages/records?page={}&perPage=500&skipTotal=1&"
                                  "filter=session%20%3D%20%27s1%27&sort=seq%2Ccreated",
                                  page));
    }
}

TEST(ChatRecords, AFailingSecondPageGivesOnlyTheFailure) {
    ChatWire wire;
    put_messages(wire.api, "s1", 600);
    // The first page is answered; the second fails.
    wire.api.script("GET", "/api/collections/ai_chat_messages/records",
                    ScriptedAnswer{.status = 200, .body = [] {
                                       // The scripted page has to hold a full 500 items: after a
                                       // shorter one the listing would stop and never reach the
                                       // failing answer.
                                       Value items = Value::array();
                                       for (int i = 0; i < 500; ++i) items.push_back(Value{{"id", std::to_string(i)}});
                                       return Value{{"items", items}}.dump();
                                   }()});
    // Answers scripted for the same method and path are used in the order they were added, so this
    // one meets the second page.
    wire.api.script("GET", "/api/collections/ai_chat_messages/records",
                    ScriptedAnswer{.status = 500, .body = fakes::pb_error_body(500, "page two broke")});
    auto got = wire.run(wire.records->session_messages("s1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 500);
    EXPECT_EQ(got.error().message, "page two broke");
}

TEST(ChatRecords, RecentSessionsReadOnePageOfTwentyNewestFirst) {
    ChatWire wire;
    // The day repeats every twelve sessions: i = 11 and i = 23 both give 2024-01-12, the latest
    // day, and differ in created by their seconds, 11 and 23.
    for (int i = 0; i < 25; ++i)
        wire.api.put("ai_chat_sessions", Value{{"user", "u"}, {"n", i}, {"last_active", fmt::format("2024-01-{:02}", i % 12 + 1)},
                                               {"created", fmt::format("2024-01-01 00:00:{:02}.000Z", i)}});
    wire.api.clear_log();
    auto got = wire.run(wire.records->recent_sessions(pb_bind_filter("user = {:u}", {{"u", "u"}})));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 20u);
    EXPECT_EQ((*got)[0]["last_active"], "2024-01-12");
    // Ties on last_active: the newest created first (the later put of two with the same day).
    EXPECT_EQ((*got)[0]["n"], 23);
    // The last request still asks for page 1, so a full page of twenty does not lead to a second
    // read here, unlike in the listing of messages.
    EXPECT_EQ(target(wire.api.log().back()),
              "/api/collections/ai_chat_sessions/records?page=1&perPage=20&skipTotal=1&filter=user%20%3D%20%27u%27&"
              "sort=-last_active%2C-created");
}

TEST(ChatRecords, WritesEncodeRecordIdsButNotCollections) {
    ChatWire wire;
    (void)wire.run(wire.records->update_record("ai_chat_messages", "a/b c", Value{{"x", 1}}));
    (void)wire.run(wire.records->delete_record("ai_chat_messages", "a/b c"));
    auto created = wire.run(wire.records->create_record("ai_chat_sessions", Value{{"title", "t"}}));
    ASSERT_TRUE(created);
    EXPECT_TRUE((*created)["id"].is_string());
    auto const log = wire.api.log();
    ASSERT_EQ(log.size(), 3u);
    // The slash inside the id becomes %2F; left as it is, it would split the id into two path
    // segments and address something else.
    EXPECT_EQ(log[0].method + " " + log[0].path, "PATCH /api/collections/ai_chat_messages/records/a%2Fb%20c");
    EXPECT_EQ(log[0].body, R"({"x":1})");
    EXPECT_EQ(log[1].method + " " + log[1].path, "DELETE /api/collections/ai_chat_messages/records/a%2Fb%20c");
    EXPECT_EQ(log[1].body, "");
    EXPECT_EQ(log[2].method + " " + log[2].path, "POST /api/collections/ai_chat_sessions/records");

    wire.api.clear_log();
    std::vector<BatchOp> ops;
    ops.emplace_back(BatchCreate{"ai_chat_messages", Value{{"content", "a"}}});
    ops.emplace_back(BatchUpdate{"ai_chat_messages", "a/b c", Value{{"content", "b"}}});
    // The second item has a status but no body. It must still take its place in the result, as
    // null, so that answer i belongs to operation i.
    wire.api.script("POST", "/api/batch",
                    ScriptedAnswer{.body = R"([{"status":200,"body":{"id":"x1","k":[1]}},{"status":404}])"});
    auto answers = wire.run(wire.records->batch_write(std::move(ops)));
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_EQ((*answers)[0].dump(), R"({"id":"x1","k":[1]})");
    EXPECT_TRUE((*answers)[1].is_null());
    EXPECT_EQ(wire.api.log_of("POST", "/api/batch").at(0).body,
              R"({"requests":[{"method":"POST","url":"/api/collections/ai_chat_messages/records","body":{"content":"a"}},)"
              R"({"method":"PATCH","url":"/api/collections/ai_chat_messages/records/a%2Fb%20c","body":{"content":"b"}}]})");

    // An answer that is not a list is no failure and names nothing; an empty batch is sent as it is.
    wire.api.clear_log();
    wire.api.script("POST", "/api/batch", ScriptedAnswer{.body = R"({"ok":true})"});
    auto empty = wire.run(wire.records->batch_write({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(wire.api.log_of("POST", "/api/batch").at(0).body, R"({"requests":[]})");
}

TEST(ChatRecords, IndexesAndCollectsListedMessagesByCid) {
    // The cids are "a", "b", "a" again and the number 5, which is not text and therefore counts as
    // the empty cid.
    std::vector<Value> const messages = {Value{{"cid", "a"}, {"n", 1}}, Value{{"cid", "b"}, {"n", 2}},
                                         Value{{"cid", "a"}, {"n", 3}}, Value{{"cid", 5}, {"n", 4}}};
    MessagesByCid index;
    thread_items_collect(messages, index);
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[0].first, "a");
    // A repeated cid keeps the place of its first message but the value of its last: "a" stays at
    // index 0 and holds n = 3, not 1.
    EXPECT_EQ(index[0].second["n"], 3);
    EXPECT_EQ(index[1].first, "b");
    EXPECT_EQ(index[2].first, "");
    std::set<std::string> cids;
    thread_rows_collect(messages, cids);
    // The empty cid is collected like the others, so a caller that wants real cids alone has to
    // leave it out itself.
    EXPECT_EQ(cids, (std::set<std::string>{"", "a", "b"}));
}
}  // namespace
