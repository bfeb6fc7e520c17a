// ctest-label: wire
#include "helper/agent-host/src/chat/thread/store.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;

TEST(ChatThreadHelpers, FindsMessagesByTheirTextCid) {
    std::vector<ChatMessage> messages = {
        json::Value::parse(R"({"cid":1,"n":0})"),
        json::Value::parse(R"({"cid":"a","n":1})"),
        json::Value::parse(R"({"cid":"a","n":2})"),
        json::Value::parse(R"({"n":3})"),
    };
    ASSERT_NE(message_by_cid(messages, "a"), nullptr);
    EXPECT_EQ((*message_by_cid(messages, "a"))["n"], 1);
    // A message without a text cid matches only the empty cid.
    ASSERT_NE(message_by_cid(messages, ""), nullptr);
    EXPECT_EQ((*message_by_cid(messages, ""))["n"], 0);
    EXPECT_EQ(message_by_cid(messages, "b"), nullptr);
    EXPECT_EQ(message_cid(messages[0]), "");
    EXPECT_EQ(message_cid(messages[1]), "a");
}

TEST(ChatThreadHelpers, LocalIdsAndTimestamps) {
    auto const a = new_local_id();
    auto const b = new_local_id();
    EXPECT_EQ(a.front(), 'h');
    EXPECT_NE(a, b);
    EXPECT_EQ(iso_timestamp_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(iso_timestamp_ms(1700000000123), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(iso_timestamp_ms(-1), "1969-12-31T23:59:59.999Z");
}
