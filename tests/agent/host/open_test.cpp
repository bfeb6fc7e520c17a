// ctest-label: chats agent
#include "helper/agent-host/src/host/open.h"

#include <gtest/gtest.h>

#include <map>

#include "helper/agent-host/src/host/lookups.h"
#include "test_support/host_jobs.h"
#include "test_support/run_async.h"
#include "test_support/wire.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

// Card records as the workspace would give them; every read is counted.
struct FakeJobs : test::PbHostJobs {
    // Keyed by card id. An id that isn't in here gives the 404 error below.
    std::map<std::string, json::Value> cards;
    int card_reads = 0;
    Task<std::expected<json::Value, PbError>> card_record(std::string card_id) override {
        // Counted before the coroutine suspends, so reads that end in an error count as well.
        ++card_reads;
        // Posting to the executor gives up control once, as a real request would. This lets a
        // second opening run while the first is still waiting for its card.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto it = cards.find(card_id);
        if (it == cards.end()) co_return std::unexpected(PbError{"The requested resource wasn't found.", 404, nullptr});
        co_return it->second;
    }
    Task<std::expected<std::vector<json::Value>, Error>> user_agents() override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return std::vector<json::Value>{};
    }
};

// A host with a relay and counted card reads, on an io that moves only while a helper runs it.
// Each bench has its own host, so held chats and counters start from nothing.
struct OpenBench {
    OpenBench() {
        jobs = std::make_shared<FakeJobs>();
        auto relay = relay_new("device-1", "machine", "user-1", "en", jobs, status_hub_new(nullptr));
        host = host_new(relay, nullptr, nullptr, nullptr, nullptr, nullptr, {}, io.get_executor());
    }
    template <class T>
    T run(Task<T> task) {
        return test::run_async(io, std::move(task), 20s);
    }
    // Returns a copy of the list, so a result kept by a test doesn't change with later openings or
    // drops.
    std::vector<HeldChatHandle> held() {
        auto guard = host->held.lock.try_lock();
        return host->held.chats;
    }
    // The host notes which sessions are being opened. An entry left behind would make later events
    // for that session end early, so the tests check that none remains, also after a failed
    // opening.
    bool opening_empty() {
        std::lock_guard lock(host->opening_mutex);
        return host->opening.empty();
    }
    void ensure(json::Value record) {
        run([](HostHandlePtr h, json::Value r) -> Task<int> {
            co_await ensure_relayed_chat(h, std::move(r));
            co_return 0;
        }(host, std::move(record)));
    }

    asio::io_context io;
    std::shared_ptr<FakeJobs> jobs;
    HostHandlePtr host;
};

// Host and key are taken by value so that the coroutine's frame keeps them alive; the call inside
// gets only a reference to the host.
Task<HeldChatHandle> open_key(HostHandlePtr host, ChatKey key) { co_return co_await open_held_chat(*host, std::move(key)); }
Task<int> ensure_task(HostHandlePtr host, json::Value record) {
    co_await ensure_relayed_chat(host, std::move(record));
    co_return 0;
}


TEST(HeldChats, TwoConcurrentOpensOfAKeyMakeOne) {
    OpenBench b;
    ChatKey const card = CardChat{"card-1", "board-1"};
    auto first = test::start(b.io, open_key(b.host, card));
    // Both openings are started before io is run to completion, so neither can rely on the other
    // having finished.
    auto second = test::start(b.io, open_key(b.host, card));
    ASSERT_TRUE(test::run_until(b.io, [&] { return first->has_value() && second->has_value(); }, 20s));
    // Compares the handles, so both callers must have got the very same object, not two equal
    // ones.
    EXPECT_EQ(first->value(), second->value());
    ASSERT_EQ(b.held().size(), 1u);
    // The same card on another board is the same chat; a plain chat is another.
    ChatKey const moved = CardChat{"card-1", "board-2"};
    EXPECT_EQ(b.run(open_key(b.host, moved)), first->value());
    // The same text as the card's id, but another kind of key, so it must not match the card chat.
    ChatKey const plain = PlainChat{"card-1"};
    auto const other = b.run(open_key(b.host, plain));
    EXPECT_NE(other, first->value());
    EXPECT_EQ(b.held().size(), 2u);
    // A new chat knows itself, its relay and its card.
    auto const& chat = *first->value();
    EXPECT_EQ(chat.self.lock(), first->value());
    EXPECT_EQ(chat.relay, b.host->relay);
    EXPECT_EQ(chat.session->state.card_id, "card-1");
    EXPECT_EQ(chat.session->state.board_id, "board-1");
    EXPECT_EQ(chat.turn->chat, chat.thread);
    EXPECT_FALSE(same_chat(PlainChat{"a"}, PlainChat{"b"}));
}

TEST(HeldChats, EnsureRelayedChatOpensOnce) {
    // The last two fields are what is expected after one call: the number of chats held and of
    // card records read.
    struct Case {
        char const* name;
        char const* record;
        std::size_t held;
        int card_reads;
    };
    // A record without a usable id or not meant for this computer is turned away before any card
    // is read. With "c2" the card is read once, its board turns out empty, and no chat is made:
    // held 0, reads 1.
    Case const cases[] = {
        {"an empty id is ignored", R"({"id":"","card":"c1"})", 0, 0},
        {"no id", R"({"card":"c1"})", 0, 0},
        {"a plain chat", R"({"id":"s1","backend":{"kind":"acp"}})", 1, 0},
        {"a card chat", R"({"id":"s2","card":"c1","backend":{"kind":"acp","card":"c1"}})", 1, 1},
        {"a card without a board", R"({"id":"s3","card":"c2"})", 0, 1},
        {"an unknown card", R"({"id":"s4","card":"c9"})", 0, 1},
        {"not this computer's", R"({"id":"s5","backend":{"kind":"server"}})", 0, 0},
        {"a parked model", R"({"id":"s6","backend":{"kind":"model","parked":true}})", 0, 0},
    };
    for (auto const& c : cases) {
        // A new bench for each case, so the expected numbers are totals and not differences.
        OpenBench b;
        b.jobs->cards["c1"] = json::Value{{"id", "c1"}, {"board", "b1"}};
        b.jobs->cards["c2"] = json::Value{{"id", "c2"}, {"board", ""}};
        b.ensure(json::Value::parse(c.record));
        EXPECT_EQ(b.held().size(), c.held) << c.name;
        EXPECT_EQ(b.jobs->card_reads, c.card_reads) << c.name;
        EXPECT_TRUE(b.opening_empty()) << c.name;
    }
    // The kinds of key the openings make.
    OpenBench b;
    b.jobs->cards["c1"] = json::Value{{"id", "c1"}, {"board", "b1"}};
    b.ensure(json::Value::parse(R"({"id":"s1"})"));
    b.ensure(json::Value::parse(R"({"id":"s2","card":"c1"})"));
    auto const held = b.held();
    ASSERT_EQ(held.size(), 2u);
    // Chats are held in the order they were opened. std::get throws if the key is of the other
    // kind, which fails the test too.
    EXPECT_EQ(std::get<PlainChat>(held[0]->key).session_record_id, "s1");
    EXPECT_EQ(std::get<CardChat>(held[1]->key), (CardChat{"c1", "b1"}));
}

TEST(HeldChats, TwoEventsForOneSessionOpenItOnce) {
    OpenBench b;
    b.jobs->cards["c1"] = json::Value{{"id", "c1"}, {"board", "b1"}};
    auto const record = json::Value::parse(R"({"id":"s1","card":"c1"})");
    // The first opening suspends inside its card read, and the second starts in that gap. If both
    // went on, the read count would be 2.
    auto one = test::start(b.io, ensure_task(b.host, record));
    auto two = test::start(b.io, ensure_task(b.host, record));
    ASSERT_TRUE(test::run_until(b.io, [&] { return one->has_value() && two->has_value(); }, 20s));
    EXPECT_EQ(b.jobs->card_reads, 1);  // the second found the session being opened and ended
    EXPECT_EQ(b.held().size(), 1u);
    EXPECT_TRUE(b.opening_empty());
    // Once the first opening is done, a later event opens (refreshes) it again.
    b.ensure(record);
    // The later event reads the card again, 1 to 2, but finds the chat already held, so the list
    // stays at one.
    EXPECT_EQ(b.jobs->card_reads, 2);
    EXPECT_EQ(b.held().size(), 1u);
}

TEST(HeldChats, DropsOneChatByIdentity) {
    OpenBench b;
    ChatKey const k1 = PlainChat{"s1"}, k2 = PlainChat{"s2"};
    // This handle keeps the dropped chat alive to the end of the test. Its address therefore can't
    // be reused, and the comparison with the reopened chat below means something.
    auto const a = b.run(open_key(b.host, k1));
    auto const c = b.run(open_key(b.host, k2));
    EXPECT_TRUE(b.run(drop_held_chat(*b.host, a.get())));
    EXPECT_EQ(b.held(), std::vector<HeldChatHandle>{c});
    // Dropping a chat that is no longer held reports false and leaves the other one alone.
    EXPECT_FALSE(b.run(drop_held_chat(*b.host, a.get())));
    // Opened again, it is a new chat.
    EXPECT_NE(b.run(open_key(b.host, k1)), a);
    // Looks up by session record id and gets the chat opened earlier under the plain key "s2", not
    // a new one.
    auto const found = b.run(open_session_chat(*b.host, std::string("s2")));
    EXPECT_EQ(found, c);
}
}  // namespace
