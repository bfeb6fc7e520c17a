// ctest-label: adapters
#include "helper/agent-host/src/policy.h"

#include <gtest/gtest.h>

#include "test_support/run_async.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
// Checks how a brand's modes map to the permission levels ask, accept_edits and autonomous, how a
// level is turned back into a mode that the agent offers, and how policy notices reach a chat
// thread. The first two are plain lookups over tables of cases, with offered building the list of
// modes in the shape an agent sends. Notices are posted by coroutines that wait for the thread's
// lock, so that test has to let them run on the same io_context while the lock is held and after
// it is released.
json::Value offered(std::vector<char const*> ids) {
    json::Value list = json::Value::array();
    for (auto id : ids) list.push_back({{"id", id}, {"name", id}});
    return list;
}

TEST(Policy, LevelsAndModeToLevel) {
    EXPECT_EQ(permission_levels(), (std::vector<std::string>{"ask", "accept_edits", "autonomous"}));
    // An empty result means the mode stands for no level. The lookup goes by brand and not by the
    // word: cursor's mode "ask" gives nothing, while its "agent" gives the level ask.
    struct Case {
        char const* brand;
        char const* mode;
        char const* want;
    } const cases[] = {
        {"claude", "default", "ask"},          {"claude", "acceptEdits", "accept_edits"},
        {"claude", "bypassPermissions", "autonomous"}, {"claude", "plan", ""},
        {"claude", "auto", ""},                {"codex", "agent-full-access", "autonomous"},
        {"antigravity", "accept-edits", "accept_edits"}, {"antigravity", "plan", ""},
        {"cursor", "agent", "ask"},            {"cursor", "ask", ""},
        {"grok", "default", "ask"},            {"grok", "", ""},
        {"unknown", "default", ""},            {"", "default", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(level_for_mode(c.brand, c.mode), c.want) << c.brand << " " << c.mode;
}

TEST(Policy, ModeForLevelStepsDownTheLadder) {
    struct Case {
        char const* brand;
        char const* level;
        json::Value offered;
        // The chosen mode and the level it was chosen for. Codex asked for autonomous but offering
        // just read-only steps down two levels to ask; asked for ask without read-only it gets
        // nothing, as the search never goes up. Grok's default answers for autonomous here, though
        // level_for_mode reads it as ask. An empty or null offer skips the check.
        PolicyMode want;
    } const cases[] = {
        {"claude", "autonomous", offered({"default", "acceptEdits", "plan"}), {"acceptEdits", "accept_edits"}},
        {"claude", "autonomous", json::Value::array(), {"bypassPermissions", "autonomous"}},
        {"claude", "autonomous", json::Value(), {"bypassPermissions", "autonomous"}},
        {"codex", "ask", offered({"agent", "agent-full-access"}), {"", ""}},
        {"codex", "autonomous", offered({"read-only"}), {"read-only", "ask"}},
        {"grok", "autonomous", offered({"default"}), {"default", "autonomous"}},
        {"unknown", "ask", json::Value::array(), {"", ""}},
        {"claude", "yolo", json::Value::array(), {"", ""}},
        {"claude", "Ask", json::Value::array(), {"", ""}},
        // Elements without a text id are skipped; with none left, nothing is checked.
        {"claude", "accept_edits", json::Value::parse(R"([{"id":3},{"name":"x"},{"id":""}])"),
         {"acceptEdits", "accept_edits"}},
        {"antigravity", "autonomous", offered({"default", "plan"}), {"default", "ask"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(policy_mode(c.brand, c.level, c.offered), c.want) << c.brand << " " << c.level;
    // Both keys hold "x", and the order of the key list decides, not the order inside the object.
    EXPECT_EQ(key_with_value({"a", "b"}, json::Value::parse(R"({"b":"x","a":"x"})"), "x"), "a");
    // The number 1 is not the text "1", so a value that is not a string does not match.
    EXPECT_EQ(key_with_value({"a"}, json::Value::parse(R"({"a":1})"), "1"), std::nullopt);
}

TEST(Policy, NoticesAppendInOrderUnderTheThreadLock) {
    auto thread = std::make_shared<ChatThread>();
    asio::io_context io;
    // The handle is passed as a parameter and not captured, so the coroutine's frame holds it and
    // does not depend on the lambda object.
    test::run_async(io, [](ThreadHandle t) -> Task<int> {
        // A holder of the lock delays the notices; they land after it, in the order posted.
        auto held = co_await lock_thread(t);
        held->messages.push_back(json::Value::parse(R"({"role":"user","content":"hi"})"));
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, post_policy_notice(t, "first"), asio::detached);
        asio::co_spawn(ex, post_policy_notice(t, "second"), asio::detached);
        // Gives both posts time to start and reach the lock. Without this pause the count below
        // could be 1 merely because neither had run yet.
        co_await sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(held->messages.size(), 1u);
        held.release();
        co_return 0;
    }(thread));
    auto const messages = test::run_async(io, [](ThreadHandle t) -> Task<std::vector<ChatMessage>> {
        // Nothing waits for the detached posts, so this polls until the user's message and both
        // notices are there.
        for (;;) {
            auto locked = co_await lock_thread(t);
            if (locked->messages.size() == 3) co_return locked->messages;
            // The lock must be free during the sleep, or the notices could never get in and the
            // loop would not end.
            locked.release();
            co_await sleep_for(std::chrono::milliseconds(1));
        }
    }(thread));
    EXPECT_EQ(messages[1].dump(), R"({"role":"notice","content":"first"})");
    EXPECT_EQ(messages[2].dump(), R"({"role":"notice","content":"second"})");
}
}  // namespace
