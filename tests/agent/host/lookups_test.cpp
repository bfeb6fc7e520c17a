// ctest-label: turns agent
// The host's lookups in its list of held chats.
#include "helper/agent-host/src/host/lookups.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/turn/asks.h"
#include "test_support/run_async.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Holds the list under test and the io context on which its coroutines run. `io` is declared
// before `list` and so destroyed after it, because the turns of the held chats carry its executor.
struct Lookups : ::testing::Test {
    asio::io_context io;
    HeldChatList list;

    // A held chat whose thread's record id and session's agent session id are given, with one open ask.
    HeldChatHandle add(std::string record_id, std::string session_id) {
        auto chat = std::make_shared<HeldChat>();
        chat->thread = std::make_shared<ChatThread>();
        chat->session = std::make_shared<AgentSession>();
        chat->session->state.session_id = std::move(session_id);
        chat->turn = new_turn({.chat = chat->thread, .session = chat->session, .executor = io.get_executor()});
        test::run_async(io, [](ThreadHandle t, std::string id) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->session_id = std::move(id);
            // The ask is open because its state has a request id and `decided` is empty. Expiry
            // changes `decided`, which `expired` reads back.
            locked->messages.push_back(
                Value{{"kind", "ask"}, {"acp", true}, {"state", Value{{"request_id", "r"}}}, {"decided", ""}, {"cid", "q"}});
            co_return true;
        }(chat->thread, std::move(record_id)));
        list.chats.push_back(chat);
        return chat;
    }
    // Reads the first message only, which is the ask that `add` put there.
    bool expired(HeldChatHandle const& chat) {
        return test::run_async(io, [](ThreadHandle t) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            co_return locked->messages[0]["decided"] == "expired";
        }(chat->thread));
    }
    HeldChatHandle by_record(std::string id) { return test::run_async(io, find_held_chat_promptly(list, std::move(id))); }
    HeldChatHandle by_session(std::string id) { return test::run_async(io, find_agent_by_session(list, std::move(id))); }
};

TEST_F(Lookups, WithNoChatsEverythingReturnsAtOnce) {
    EXPECT_TRUE(test::run_async(io, held_chats(list)).empty());
    EXPECT_EQ(by_record("r1"), nullptr);
    EXPECT_EQ(by_session("s1"), nullptr);
    EXPECT_EQ(test::run_async(io, expire_pending_asks(list, std::nullopt)), 0u);
}

TEST_F(Lookups, TheFirstMatchInListOrderWins) {
    auto a = add("r1", "s1");
    // Shares both ids with `a`, so a search that did not stop at the first match would return this
    // one.
    auto b = add("r1", "s1");
    auto unstored = add("", "");
    EXPECT_EQ(test::run_async(io, held_chats(list)), (std::vector<HeldChatHandle>{a, b, unstored}));
    EXPECT_EQ(by_record("r1"), a);
    EXPECT_EQ(by_session("s1"), a);
    EXPECT_EQ(by_record("r2"), nullptr);
    EXPECT_EQ(by_session("S1"), nullptr);  // byte for byte
    EXPECT_EQ(by_session(""), nullptr);    // also beside a session without an id
    // An empty record id is never found, and is answered without waiting for the list.
    auto held = test::run_async(io, [](HeldChatList& l) -> Task<std::optional<AsyncLock::Guard>> {
        co_return co_await l.lock.lock();
    }(list));
    // `held` keeps the list's lock until the test ends, so a lookup that tried to take the lock
    // would never get it.
    EXPECT_EQ(by_record(""), nullptr);
}

TEST_F(Lookups, ExpiryChoosesChatsByTheirAgentSession) {
    struct Case {
        // No list means every chat. A list names the agent sessions to expire, and a chat without
        // a session id expires in either case. An empty list is therefore not the same as none: it
        // leaves "x" and "y" open and expires only the third chat.
        std::optional<std::vector<std::string>> ids;
        std::vector<bool> expired;  // for the chats of "x", "y" and none
    };
    Case const cases[] = {
        {std::nullopt, {true, true, true}},
        {std::vector<std::string>{"x"}, {true, false, true}},
        {std::vector<std::string>{}, {false, false, true}},
    };
    for (auto const& c : cases) {
        // Each case needs fresh chats, because an ask that expired in the case before stays
        // decided.
        list.chats.clear();
        auto x = add("r1", "x");
        auto y = add("r2", "y");
        auto none = add("r3", "");
        test::run_async(io, expire_pending_asks(list, c.ids));
        EXPECT_EQ((std::vector<bool>{expired(x), expired(y), expired(none)}), c.expired);
    }
}

}  // namespace
}  // namespace palvenor::agent
