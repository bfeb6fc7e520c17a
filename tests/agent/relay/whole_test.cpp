// ctest-label: relay agent
// A thread's waiting messages are taken whole: a claim takes every message of the thread that waits
// (lapsed claims among them) in one prompt, and none while another computer's claim on one of them
// binds; those are watched together. The run's messages name the person's messages they answer.
#include "helper/agent-host/src/relay/claim.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "test_support/relay_bench.h"
#include "test_support/two_hosts.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using test::J;
using test::RelayHost;
using json::Value;

// This computer ("d1") holding the chat of thread "t1" against a fake workspace, its clocks the test's:
// this computer's presence moves with its wall clock; "d2", which claims, is not listed (gone).
struct Bench {
    fakes::RecordsApi api;
    int port = api.start();
    // The relay's clock starts with the fake workspace's, whose `updated` stamps go by the real one.
    std::atomic<std::int64_t> wall{now_ms()};
    std::atomic<Clock::rep> mono{Clock::now().time_since_epoch().count()};
    std::unique_ptr<RelayHost> host;

    Bench() {
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        host = std::make_unique<RelayHost>(api, "d1", CardChat{"card1", "b1"}, "t1",
                                           RelayFlowLimits{.claim_settle = 50ms}, [this](RelayOptions& options) {
                                               options.wall_ms = [this] { return wall.load(); };
                                               options.monotonic = [this] { return Clock::time_point(Clock::duration(mono.load())); };
                                           });
        host->jobs->live_now = [this] { return Records{Value{{"device", "d1"}, {"seen", iso_timestamp_ms(wall.load())}}}; };
    }
    void pass(std::chrono::milliseconds span) {
        wall += span.count();
        mono += std::chrono::duration_cast<Clock::duration>(span).count();
    }
    // A person's message of the thread, stored as `id` and held by the thread, with the claim given.
    void message(std::string const& id, std::string const& text, std::optional<Value> claim = std::nullopt) {
        Value record{{"id", id}, {"session", "t1"}, {"role", "user"}, {"content", text}, {"seq", static_cast<int>(api.records("ai_chat_messages").size()) + 1}};
        record["created"] = window_start_text(wall.load());
        Value local{{"cid", "r_" + id}, {"role", "user"}, {"content", text}};
        if (claim) {
            record["extra"] = Value{{"relay_claim", *claim}};
            local["relay_claim"] = *claim;
        }
        api.put("ai_chat_messages", std::move(record));
        host->add_message(std::move(local), id);
    }
    Value claim_by(std::string const& device) { return Value{{"device", device}, {"at", iso_timestamp_ms(wall.load())}}; }
    // The message waits for a claim and is claimed, as an offer or a delivery hands it on.
    void claim(std::string const& id) {
        auto message = host->message("r_" + id);
        {
            std::lock_guard lock(host->chat->state_mutex);
            host->chat->state.claims.offer("r_" + id);
        }
        host->run(claim_relay(message, std::nullopt, host->chat));
        ASSERT_TRUE(RelayHost::wait_until([&] { return host->settled(); }));
    }
    std::set<std::string> watched() {
        std::set<std::string> ids;
        for (auto const& [id, thread] : host->relay->watched_messages()) ids.insert(id);
        return ids;
    }
    std::string stored_claim(std::string const& id) {
        for (auto const& r : api.records("ai_chat_messages"))
            if (r["id"] == id) return std::string(json::text_or_empty(json::member_or_null(r["extra"], "relay_claim"), "device"));
        return "(none)";
    }
};

TEST(RelayWhole, AnEarlierMessageAnotherComputerClaimedKeepsALaterOneWithItUntilTheClaimLapsesThenBothGoInOnePrompt) {
    Bench b;
    b.message("m1", "first", b.claim_by("d2"));
    b.pass(5s);
    b.message("m2", "second");

    // d2's claim was made lately: nothing is taken, and both wait, watched together.
    b.claim("m2");
    EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
    EXPECT_EQ(b.watched(), (std::set<std::string>{"m1", "m2"}));
    EXPECT_FALSE(b.host->state().claims.offered("r_m2"));
    EXPECT_TRUE(b.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/").empty());

    // Once the claim stood for the lapse period with its computer gone, an offer of the later one takes
    // both, in the thread's order, in one prompt; the lapsed claim is replaced by this computer's in
    // one write, never taken out first.
    b.pass(76s);
    b.claim("m2");
    ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->agent_stub->prompt_count() == 1; }));
    auto const prompt = b.host->agent_stub->prompts.at(0);
    EXPECT_NE(prompt.find("first\n\nsecond"), std::string::npos) << prompt;
    EXPECT_EQ(b.stored_claim("m1"), "d1");
    auto const writes = b.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/m1");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(json::text_or_empty(Value::parse(writes[0].body)["extra"]["relay_claim"], "device"), "d1");
    for (char const* cid : {"r_m1", "r_m2"})
        EXPECT_EQ(json::text_or_empty(json::member_or_null(b.host->message(cid), "relay_claim"), "device"), "d1") << cid;
}

// A try of the claim wrote this computer's claim into the later message, and its answer did not come
// back; the next try finds the earlier one held by another computer's claim: it lets both be and
// takes its own claim back out, so that nothing of it stands that nobody here answers.
TEST(RelayWhole, LettingTheMessagesBeTakesBackTheClaimAnEarlierTryWrote) {
    Bench b;
    b.message("m1", "first", b.claim_by("d2"));
    b.message("m2", "second");
    ASSERT_TRUE(b.api.write("ai_chat_messages", "m2", Value{{"extra", {{"relay_claim", b.claim_by("d1")}, {"kept", 1}}}}));
    {
        std::lock_guard lock(b.host->chat->state_mutex);
        b.host->chat->state.claims.note_written("r_m2", "m2");
    }
    b.claim("m2");
    EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
    EXPECT_EQ(b.stored_claim("m2"), "");
    EXPECT_EQ(b.watched(), (std::set<std::string>{"m1", "m2"}));
    for (auto const& r : b.api.records("ai_chat_messages"))
        if (r["id"] == "m2") EXPECT_EQ(r["extra"]["kept"], 1) << r.dump();
}

TEST(RelayWhole, TheRunsMessagesNameThePersonsMessagesItsPromptHeld) {
    Bench b;
    b.message("m1", "first");
    b.message("m2", "second");
    b.host->agent_stub->on_prompt = [](std::string const&) {};
    b.claim("m2");
    ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->agent_stub->prompt_count() == 1; }));
    EXPECT_NE(b.host->agent_stub->prompts.at(0).find("first\n\nsecond"), std::string::npos);
    bool named = false;
    for (auto const& m : b.host->messages()) {
        if (json::text_or_empty(m, "role") == "user") continue;
        EXPECT_EQ(json::member_or_null(m, "relay_reply_to"), J(R"(["m1","m2"])")) << m.dump();
        named = true;
    }
    EXPECT_TRUE(named);
    // The next run names only its own.
    std::lock_guard lock(b.host->chat->turn->mutex);
    EXPECT_TRUE(b.host->chat->turn->state.reply_to.empty());
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
