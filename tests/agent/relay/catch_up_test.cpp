// ctest-label: relay agent
// A kickoff reaching the host: its thread opened (loads retried after growing pauses), approvals
// that no agent request backs any more expired, and its message found and handed on to be claimed,
// at once, after a reload, or given up after the last try.
#include "helper/agent-host/src/relay/threads.h"

#include <gtest/gtest.h>

#include "test_support/relay_bench.h"
#include "test_support/session_agent_stub.h"
#include "test_support/turn_jobs.h"
#include "test_support/wire.h"

using namespace palvenor::test::relay_names;

namespace PALVENOR_TEST_UNIT {

struct Jobs : test::KeptPatchJobs {
    Task<std::string> board_repo_remote(std::string board) override {
        co_return board == "b1" ? std::string("git@example.test:team/app.git") : std::string();
    }
};

constexpr auto kLoadPause = 40ms;
constexpr auto kPushPause = 20ms;

// A card's chat whose loads fail `failing` times, then leave the thread record (pinned here, at
// level "accept_edits") and, from load number `message_on_load` on, the pushed message "r_m1".
struct Kickoff : test::RelayBench {
    std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
    int failing = 0;
    int message_on_load = 0;  // 0: never
    Value message = J(R"({"cid":"r_m1","role":"user","content":"Start","kickoff":true,"kickoff_push":"k1"})");
    std::vector<Clock::time_point> loads;

    Kickoff() {
        RelayOptions options;
        options.load_pause = kLoadPause;
        options.push_pause = kPushPause;
        options.load_thread = [this](ThreadHandle thread, std::string) -> Task<std::expected<void, PbError>> {
            loads.push_back(Clock::now());
            co_await sleep_for(1ms);
            if (failing-- > 0) co_return std::unexpected(PbError{"unreachable", 0, {}});
            auto locked = co_await lock_thread(thread);
            locked->session_id = "t1";
            locked->session_record = J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1","level":"accept_edits"}})");
            if (message_on_load > 0 && static_cast<int>(loads.size()) >= message_on_load && !message_by_cid(locked->messages, "r_m1"))
                locked->messages.push_back(message);
            co_return std::expected<void, PbError>{};
        };
        auto session = std::make_shared<AgentSession>();
        session->agent = std::make_shared<test::StubSessionAgent>();
        session->state.brand = "claude";
        hold(jobs, std::move(options), std::move(session), CardChat{"c1", "b1"});
    }
    std::set<std::string> pending() const { return state().claims.offered_cids(); }
};

TEST(KickoffCatchUp, OpeningRetriesTheLoadAfterOneTwoAndThreePauses) {
    Kickoff k;
    k.failing = 2;
    EXPECT_TRUE(test::run_async(k.io, open_relayed_thread(k.chat)));
    ASSERT_EQ(k.loads.size(), 3u);
    EXPECT_GE(k.loads[1] - k.loads[0], kLoadPause);
    EXPECT_GE(k.loads[2] - k.loads[1], 2 * kLoadPause);
    // The card's repository went to the session, and the loaded record's settings were applied.
    auto const s = session_snapshot(*k.chat->session);
    EXPECT_EQ(s.repo_remote, "git@example.test:team/app.git");
    EXPECT_EQ(s.permission_level, "accept_edits");
    // Open: no second load.
    EXPECT_TRUE(test::run_async(k.io, open_relayed_thread(k.chat)));
    EXPECT_EQ(k.loads.size(), 3u);

    Kickoff never;
    never.failing = 3;
    auto const before = Clock::now();
    EXPECT_FALSE(test::run_async(never.io, open_relayed_thread(never.chat)));
    EXPECT_GE(Clock::now() - before, 6 * kLoadPause);  // the third failure is followed by its pause too
    EXPECT_EQ(never.loads.size(), 3u);
    EXPECT_FALSE(never.chat->thread_loaded);
    EXPECT_EQ(session_snapshot(*never.chat->session).permission_level, "ask");
}

TEST(KickoffCatchUp, APushedMessageIsFoundAtOnceAfterAReloadOrGivenUpAfterTwelveTries) {
    struct Case {
        char const* name;
        int message_on_load;
        char const* role;
        std::size_t loads;
        bool pending;
    };
    Case const cases[] = {
        {"in the thread at once", 1, "user", 1, true},
        {"there after the reload", 2, "user", 2, true},
        {"not a person's", 1, "assistant", 1, false},
        {"never there", 0, "user", 2, false},
    };
    for (auto const& c : cases) {
        Kickoff k;
        k.message_on_load = c.message_on_load;
        k.message["role"] = c.role;
        auto const before = Clock::now();
        k.run(relay_catch_up(k.chat, "m1"));
        EXPECT_EQ(k.loads.size(), c.loads) << c.name;
        EXPECT_EQ(k.pending(), c.pending ? std::set<std::string>{"r_m1"} : std::set<std::string>{}) << c.name;
        if (c.message_on_load == 0) {
            EXPECT_GE(Clock::now() - before, 11 * kPushPause) << c.name;
        }
    }
}

// Counts the tries of finding a pushed message, holding the thread's lock between them: every try
// waits for the lock, and one that found nothing pauses, then queues for it again while this holds it
// (three pauses). With `add_after` tries counted, the message goes into the thread before the next one.
Task<int> count_tries(HeldChatHandle chat, std::shared_ptr<std::optional<bool>> found, int add_after, Value message) {
    int tries = 0;
    auto held = co_await lock_thread(chat->thread);
    for (;;) {
        co_await sleep_for(3 * kPushPause);
        if (found->has_value()) co_return tries;
        if (tries == add_after) held->messages.push_back(message);
        held.release();
        held = co_await lock_thread(chat->thread);  // served right after the try that waited
        ++tries;
    }
}

Task<int> look_for_push(HeldChatHandle chat, std::shared_ptr<std::optional<bool>> found) {
    found->emplace(co_await take_pushed_message(chat, std::string("m1"), kPushTriesAfterReload));
    co_return 0;
}

TEST(KickoffCatchUp, APushedMessageIsLookedForTwelveTimesThenDroppedWithoutALogLine) {
    struct Case {
        char const* name;
        int add_after;  // tries made before the message shows up
        bool found;
        int tries;
    };
    Case const cases[] = {
        {"there at the first try", 0, true, 1},
        {"there at the twelfth", 11, true, 12},
        {"there only after the twelfth", 12, false, 12},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Kickoff k;
        k.put({}, J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1"}})"));
        test::LogCapture::get().clear();
        // The counter takes the lock first; the tries start after it.
        auto const found = std::make_shared<std::optional<bool>>();
        auto const tries = test::start(k.io, count_tries(k.chat, found, c.add_after, k.message));
        test::start(k.io, look_for_push(k.chat, found));
        ASSERT_TRUE(test::run_until(k.io, [&] { return tries->has_value(); }, 30s));
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(**found, c.found);
        EXPECT_EQ(**tries, c.tries);
        EXPECT_EQ(k.pending(), c.found ? std::set<std::string>{"r_m1"} : std::set<std::string>{});
        EXPECT_TRUE(test::LogCapture::get().lines().empty());
    }
}

TEST(KickoffCatchUp, OrphanedApprovalsOfAThreadPinnedHereExpire) {
    auto const messages = std::vector<Value>{
        J(R"({"cid":"a1","kind":"approval","acp":true,"relay":{"x":1},"state":{}})"),
        J(R"({"cid":"a2","kind":"approval","acp":true,"relay":{"x":1},"state":{"request_id":"7"}})"),
        J(R"({"cid":"a3","kind":"approval","acp":true,"relay":{"x":1},"decided":"allow_once"})"),
    };
    for (char const* device : {"dev1", "dev2"}) {
        Kickoff k;
        Value record = J(R"({"id":"t1","backend":{"kind":"acp"}})");
        record["backend"]["device"] = device;
        k.put(messages, record);
        k.run(expire_relayed_asks(k.chat));
        auto const after = k.messages();
        if (std::string(device) == "dev1") {
            EXPECT_EQ(json::write_compact(after[0]), R"({"cid":"a1","kind":"approval","acp":true,"state":{},"decided":"expired"})");
        } else {
            EXPECT_EQ(after[0], messages[0]);
        }
        EXPECT_EQ(after[1], messages[1]) << device;
        EXPECT_EQ(after[2], messages[2]) << device;
    }
}

TEST(KickoffCatchUp, AnUnclaimedKickoffMessageIsHandedOnUnlessSomeoneClaimedIt) {
    struct Case {
        char const* claim;  // the message's relay_claim as JSON; nullptr: none
        char const* push;   // the kickoff looked for
        bool found;
        bool pending;
    };
    Case const cases[] = {
        {nullptr, "k1", true, true},
        {"false", "k1", true, true},
        {R"("")", "k1", true, true},
        {"{}", "k1", true, false},  // any object counts as claimed
        {R"({"device":"dev2"})", "k1", true, false},
        {nullptr, "k2", false, false},
    };
    for (auto const& c : cases) {
        Kickoff k;
        auto message = k.message;
        if (c.claim) message["relay_claim"] = Value::parse(c.claim);
        k.put({J(R"({"cid":"u0","role":"user","content":"earlier"})"), message}, J(R"({"id":"t1"})"));
        auto found = std::make_shared<bool>(false);
        auto probe = [](HeldChatHandle chat, std::string push, std::shared_ptr<bool> out) -> Task<void> {
            *out = co_await claim_relay_message(std::move(chat), std::move(push));
        };
        k.run(probe(k.chat, c.push, found));
        EXPECT_EQ(*found, c.found) << (c.claim ? c.claim : "none") << " " << c.push;
        EXPECT_EQ(k.pending(), c.pending ? std::set<std::string>{"r_m1"} : std::set<std::string>{})
            << (c.claim ? c.claim : "none");
    }
}

}  // namespace PALVENOR_TEST_UNIT
