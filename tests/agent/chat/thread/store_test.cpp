// ctest-label: chats agent
#include "helper/agent-host/src/chat/thread/store.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/relay/new_chat.h"
#include "helper/agent-host/src/turn/state.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

// These tests cover the small parts a chat thread is built from, and then the start of a whole
// chat. The plain helpers find messages by cid, make local ids and convert times, and are checked
// by value. The signal, the lock and the started chat need an io_context: run_async drives one
// coroutine to its result, while poll runs just the handlers that are ready. The context is
// restarted before such a poll, because a stopped context runs nothing.
TEST(ChatThreadHelpers, FindsMessagesByTheirTextCid) {
    std::vector<ChatMessage> messages = {
        json::Value::parse(R"({"cid":1,"n":0})"),
        json::Value::parse(R"({"cid":"a","n":1})"),
        json::Value::parse(R"({"cid":"a","n":2})"),
        json::Value::parse(R"({"n":3})"),
    };
    ASSERT_NE(message_by_cid(messages, "a"), nullptr);
    // Of two messages with the same cid the first in the list is returned: n = 1, not 2.
    EXPECT_EQ((*message_by_cid(messages, "a"))["n"], 1);
    // A message without a text cid matches only the empty cid.
    ASSERT_NE(message_by_cid(messages, ""), nullptr);
    // Message 0 has the number 1 as its cid and message 3 has none; both count as empty, and the
    // earlier one is found.
    EXPECT_EQ((*message_by_cid(messages, ""))["n"], 0);
    EXPECT_EQ(message_by_cid(messages, "b"), nullptr);
    EXPECT_EQ(message_cid(messages[0]), "");
    EXPECT_EQ(message_cid(messages[1]), "a");

    ThreadState state;
    state.synced["a"] = {"rec1", "{}", 1};
    state.synced["b"] = {"rec2", "{}", 2};
    // This lookup goes from a record id back to the cid, the reverse of the map's own key; an
    // unknown id gives an empty text, not an error.
    EXPECT_EQ(string_map_get(state, "rec2"), "b");
    EXPECT_EQ(string_map_get(state, "nope"), "");
    // Here the lookup goes the other way, from the cid to its record id.
    EXPECT_EQ(string_map_get_hashed(state, "a"), "rec1");
    EXPECT_EQ(string_map_get_hashed(state, "zz"), "");
}

TEST(ChatThreadHelpers, LocalIds) {
    auto const a = new_local_id();
    auto const b = new_local_id();
    EXPECT_NE(a, b);
    for (auto const& id : {a, b}) {
        // At least one digit must follow the letter. The check below would not notice a bare "h",
        // since all_of is true for an empty range.
        ASSERT_GE(id.size(), 2u);
        EXPECT_EQ(id.front(), 'h');
        EXPECT_TRUE(std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) << id;
    }
}

TEST(ChatThreadHelpers, TimeTexts) {
    std::int64_t const t = 1714979289000;  // 2024-05-06T07:08:09Z
    struct Parse {
        char const* text;
        std::optional<std::int64_t> ms;
    };
    // The separators may be other characters, digits of the fraction past the third are dropped
    // (.123456 gives 123 ms), and an offset is ignored: +02:00 does not move the time by two
    // hours. A date without a time is refused. A month or day past its end rolls over, so month 13
    // of 2024 is January 2025 and February 30 is March 1.
    Parse const parses[] = {
        {"2024-05-06T07:08:09Z", t},
        {"2024-05-06 07:08:09", t},
        {"2024/05/06_07.08.09", t},
        {"2024-05-06T07:08:09.5Z", t + 500},
        {"2024-05-06T07:08:09.123456+02:00", t + 123},
        {"2024-05-06T07:08:09.", t},
        {"  2024-05-06T07:08:09  ", t},
        {"2024-05-06", std::nullopt},
        {"2024-05-06T07:08:xx", std::nullopt},
        {"2024-05-06T07:08:0\xC3\xA9", std::nullopt},
        {"2024-13-01T00:00:00", 1735689600000},  // 2025-01-01
        {"2024-02-30T00:00:00", 1709251200000},  // 2024-03-01
        {"+024-05-06T07:08:09", *parse_timestamp_ms("0024-05-06T07:08:09")},
    };
    for (auto const& p : parses) EXPECT_EQ(parse_timestamp_ms(p.text), p.ms) << p.text;

    EXPECT_EQ(iso_timestamp_ms(0), "1970-01-01T00:00:00.000Z");
    // Times before 1970 round down to the earlier second: -1 ms is the last millisecond of 1969,
    // not a negative fraction of 1970.
    EXPECT_EQ(iso_timestamp_ms(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(iso_timestamp_ms(t + 123), "2024-05-06T07:08:09.123Z");
    // The sign takes one of the four places of the year, so year -1 is written as -001.
    EXPECT_EQ(iso_timestamp_ms(-62198755200000), "-001-01-01T00:00:00.000Z");
    EXPECT_TRUE(now_iso().ends_with("Z"));

    // Round trips from 1970 to the end of 9999, in steps that visit every day of some years.
    std::int64_t const end = 253402300799999;
    // Each step adds seven days and 1 h 2 min 3.456 s, so the hour, minute, second and millisecond
    // vary along with the date.
    for (std::int64_t ms = 0; ms <= end; ms += 86'400'000LL * 7 + 3'723'456) {
        auto const text = iso_timestamp_ms(ms);
        ASSERT_EQ(parse_timestamp_ms(text), ms) << text;
    }
    // The steps need not land on the last millisecond of 9999, so it is checked on its own.
    ASSERT_EQ(parse_timestamp_ms(iso_timestamp_ms(end)), end);
}

TEST(ChatThreadSignals, TheChangeSignalKeepsOneSignalForItsOneWaiter) {
    asio::io_context io;
    ChangeSignal signal;
    // Given while nobody waits: kept, and two count as one.
    signal.notify();
    signal.notify();
    // The kept signal ends the first wait and is used up by it; the second wait runs to its
    // deadline and gives false, which shows that the two notifications were not counted
    // separately.
    EXPECT_TRUE(test::run_async(io, signal.wait_until(Clock::now() + 1s)));
    EXPECT_FALSE(test::run_async(io, signal.wait_until(Clock::now() + 50ms)));
    // Given while the waiter waits: it wakes.
    bool woke = false;
    asio::co_spawn(io, [&]() -> Task<void> { woke = co_await signal.wait_until(Clock::now() + 5s); }, asio::detached);
    io.restart();
    // This runs the waiter up to its wait, so that the next notification meets a coroutine that is
    // already waiting.
    io.poll();
    signal.notify();
    test::run_async(io, [&]() -> Task<bool> {
        for (int i = 0; i < 1000 && !woke; ++i) co_await sleep_for(1ms);
        co_return woke;
    }());
    EXPECT_TRUE(woke);
}

TEST(ChatThreadSignals, TheSyncLockIsOnePermitApartFromTheState) {
    asio::io_context io;
    auto thread = std::make_shared<ChatThread>();
    auto held = thread->sync_lock.try_lock();
    ASSERT_TRUE(held);
    // try_lock does not wait: while the permit is held it comes back empty.
    EXPECT_FALSE(thread->sync_lock.try_lock());
    // The state lock is separate: taking it works while the sync lock is held.
    auto id = test::run_async(io, thread_field_text(thread));
    EXPECT_EQ(id, "");
    held->release();
    EXPECT_TRUE(thread->sync_lock.try_lock());
}

TEST(ChatThreadStart, BuildsTheChatsThreadSessionAndTurn) {
    asio::io_context io;
    struct Case {
        ChatKey key;
        char const* card;
        char const* board;
        char const* template_text;
        char const* filter;
    };
    // A card's chat is found by the card in its backend, a plain chat by its session id. The user
    // u'1 shows the quoting: the quote inside the name is escaped, so it cannot end the text in
    // the filter early.
    Case const cases[] = {
        {CardChat{"c1", "b1"}, "c1", "b1", R"({"backend":{"kind":"acp","card":"c1"}})",
         "user = 'u\\'1' && backend.card = 'c1'"},
        {PlainChat{"s1"}, "", "", R"({"backend":{"kind":"acp"}})", "user = 'u\\'1' && id = 's1'"},
    };
    for (auto const& c : cases) {
        ChatParts parts{.executor = io.get_executor()};
        // The values given here reappear below: "dev" as the thread's device, "box" as the turn's
        // machine and "de" as its locale.
        auto relay = relay_new("dev", "box", "u1", "de", nullptr, nullptr);
        auto held = start_thread(relay, c.key, parts);
        EXPECT_EQ(held->relay, relay);
        EXPECT_EQ(held->key, c.key);
        EXPECT_EQ(held->self.lock(), held);
        auto const snap = session_snapshot(*held->session);
        EXPECT_EQ(snap.card_id, c.card);
        EXPECT_EQ(snap.board_id, c.board);
        EXPECT_EQ(snap.permission_level, "ask");
        EXPECT_EQ(held->turn->chat, held->thread);
        EXPECT_EQ(held->turn->locale, "de");
        EXPECT_EQ(held->turn->machine, "box");
        EXPECT_EQ(held->thread->device, "dev");
        EXPECT_EQ(held->thread->session_template().dump(), c.template_text);
        EXPECT_EQ(held->thread->session_filter("u'1"), c.filter);
        EXPECT_TRUE(held->thread->accept_session(json::Value()));
        EXPECT_EQ(test::run_async(io, thread_field_text(held->thread)), "");
        bool const ready = test::run_async(io, [](ThreadHandle t) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            co_return locked->ready;
        }(held->thread));
        // A started thread is not ready yet, and a sync pass writes nothing for a thread in that
        // state.
        EXPECT_FALSE(ready);
        // A change of the turn starts the chat's relay-state publication, which holds the chat.
        io.restart();
        // Handlers that are already waiting run here, so the later count of handlers is not owed
        // to the start of the chat.
        io.poll();
        std::weak_ptr<HeldChat> weak_chat = held;
        held->turn->fire_change_hook();
        // The turn is kept on its own, because its hook is fired once more after the chat is gone.
        auto turn = held->turn;
        std::weak_ptr<ChatThread> weak = held->thread;
        held.reset();
        // The test's own handle is gone, so what keeps the chat alive now is the publication that
        // has not run yet.
        EXPECT_FALSE(weak_chat.expired());
        io.restart();
        EXPECT_GT(io.poll(), 0u);
        EXPECT_TRUE(weak_chat.expired());
        // The hook holds the chat weakly: once it is gone, the hook does nothing.
        turn->fire_change_hook();
        EXPECT_EQ(io.poll(), 0u);
        // The turn's chat field is the thread, so the turn has to go before the thread can expire.
        turn.reset();
        // The sync task ends at its next wake-up without the thread.
        io.restart();
        io.poll();
        EXPECT_TRUE(weak.expired());
    }
}

