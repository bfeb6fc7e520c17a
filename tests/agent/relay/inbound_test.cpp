// ctest-label: relay agent
// A person's message reaching this computer: steered into a busy agent's turn, queued as a follow-up,
// or raced for while the agent is idle (this computer's place in the device order, then a re-check)
// and admitted against the computer's capacity before the claim.
#include "helper/agent-host/src/relay/inbound.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/session/record.h"
#include "test_support/two_hosts.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;
using test::RelayHost;

Value J(char const* text) { return Value::parse(text); }

// One computer "d1" serving thread "t1" against a fake records server. Member order matters:
// port's initializer starts the server before the constructor body builds the host, and the host,
// declared last, is destroyed before the server it talks to.
struct Bench {
    fakes::RecordsApi api;
    int port = api.start();
    std::unique_ptr<RelayHost> host;

    // The session row goes in before the host is built, so the thread is there for it to find. The
    // log capture is emptied last and so holds none of the setup's lines.
    explicit Bench(ChatKey key = PlainChat{"t1"}, RelayFlowLimits flow = {}) {
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        host = std::make_unique<RelayHost>(api, "d1", std::move(key), "t1", flow);
        test::LogCapture::get().clear();
    }
    // The session is bound and, when `busy`, runs a turn.
    void bind(bool busy) {
        std::lock_guard lock(host->chat->session->mutex);
        host->chat->session->state.session_id = "s-0";
        host->chat->session->state.busy = busy;
    }
    // Leaves the session id alone, so a turn can end in the middle of a handling without unbinding
    // the session. The steering hook calls it for that, hence it takes the mutex itself.
    void set_busy(bool busy) {
        std::lock_guard lock(host->chat->session->mutex);
        host->chat->session->state.busy = busy;
    }
    // Puts the message into the thread and hands it to the inbound handling, then waits until the
    // handling and any claim it started are over.
    void deliver(Value const& message) {
        host->add_message(message);
        {
            // The lock's scope closes before the handling runs, which works on the same chat
            // state.
            std::lock_guard lock(host->chat->state_mutex);
            host->chat->state.claims.offer(message_cid(message));
        }
        host->run(handle_inbound_message(host->chat, message, std::nullopt));
        // A claim can outlast the handling that started it, so both signs of one are polled under
        // the state lock. A timeout ends only this helper: ASSERT_TRUE returns from deliver, and
        // the calling test goes on.
        ASSERT_TRUE(RelayHost::wait_until([&] {
            std::lock_guard lock(host->chat->state_mutex);
            return !host->chat->claim_running.load() && host->chat->state.claims.running_cids().empty();
        }));
    }
};

TEST(RelayInbound, EveryDispatchRowEndsWhereItShould) {
    // Nothing leaves the message unclaimed and unmarked; Claim takes it and prompts the agent
    // once; Queue marks it as a follow-up without taking it; Place takes it into the running turn,
    // so no new prompt follows.
    enum class Outcome { Nothing, Claim, Queue, Place };
    struct Case {
        char const* name;
        char const* message;
        bool busy;            // the first busy test
        char const* steer;    // the steering's answer; null: the agent is not asked
        bool idle_on_steer;   // the turn ends as the steering arrives (the second busy test)
        Outcome outcome;
    };
    // Take "busy, steering refused, idle since": the first test sees a busy agent, the steering
    // answers "queued" while the hook ends the turn, the second test sees an idle agent, and the
    // message is claimed. Without the hook the same answer ends in the queue.
    Case const cases[] = {
        {"not open, idle", R"({"cid":"c1","role":"user","content":"hi","relay_claim":{"device":"d2"}})", false, nullptr,
         false, Outcome::Nothing},
        {"not open, busy", R"({"cid":"c1","role":"user","content":"hi","steer":true,"relay_claim":{"device":"d2"}})",
         true, nullptr, false, Outcome::Nothing},
        {"idle", R"({"cid":"c1","role":"user","content":"hi","when_busy":"refuse"})", false, nullptr, false,
         Outcome::Claim},
        {"busy, steering lands", R"({"cid":"c1","role":"user","content":"hi","steer":true})", true, "injected", false,
         Outcome::Place},
        {"busy, steering refused, still busy", R"({"cid":"c1","role":"user","content":"hi","when_busy":"steer"})", true,
         "queued", false, Outcome::Queue},
        {"busy, steering refused, idle since", R"({"cid":"c1","role":"user","content":"hi","steer":true})", true,
         "queued", true, Outcome::Claim},
        {"busy, blank steering never lands", R"({"cid":"c1","role":"user","content":"  ","when_busy":"steer"})", true,
         nullptr, false, Outcome::Queue},
        {"busy, follow-up", R"({"cid":"c1","role":"user","content":"hi"})", true, nullptr, false, Outcome::Queue},
        {"busy, write", R"({"cid":"c1","role":"user","content":"hi","when_busy":"write"})", true, nullptr, false,
         Outcome::Queue},
        {"busy, refuse", R"({"cid":"c1","role":"user","content":"hi","when_busy":"refuse"})", true, nullptr, false,
         Outcome::Queue},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses the cid "c1", so each needs its own host: a claim taken in one row would
        // otherwise count in the next.
        Bench b;
        b.bind(c.busy);
        auto& agent = *b.host->agent_stub;
        if (c.steer) agent.steer_outcome = c.steer;
        if (c.idle_on_steer) agent.on_steer = [&b] { b.set_busy(false); };
        b.deliver(J(c.message));
        auto const m = b.host->message("c1");
        auto const state = b.host->state();
        EXPECT_EQ(agent.steered.size(), c.steer ? 1u : 0u);
        // A missing placement reads as an empty string, so the rows that do not place also check
        // that no placement was written.
        EXPECT_EQ(m.value("placement", ""), c.outcome == Outcome::Place ? "placed" : "");
        EXPECT_EQ(m.value("queued", false), c.outcome == Outcome::Queue);
        // Whatever the message asked for ("steer", "write", "refuse" or nothing), queueing
        // rewrites it to "follow_up".
        if (c.outcome == Outcome::Queue) {
            EXPECT_EQ(m.value("when_busy", ""), "follow_up");
        }
        bool const claimed = c.outcome == Outcome::Claim || c.outcome == Outcome::Place;
        EXPECT_EQ(state.claims.taken("c1"), claimed);
        if (c.outcome == Outcome::Claim) {
            EXPECT_TRUE(RelayHost::wait_until([&] { return agent.prompt_count() == 1; }));
        } else {
            // Can be checked at once, as deliver has already waited for the handling and its claim
            // to end.
            EXPECT_EQ(agent.prompt_count(), 0u);
        }
    }
}

TEST(RelayInbound, AMessageQueuedAlreadyIsLeftAlone) {
    Bench b;
    b.bind(true);
    // The unknown field "x" and the comparison of the whole text show that nothing is added,
    // dropped or rewritten, not even a field the handling does not know.
    b.deliver(J(R"({"cid":"c1","role":"user","content":"hi","when_busy":"follow_up","queued":true,"x":1})"));
    auto const m = b.host->message("c1");
    EXPECT_EQ(json::write_compact(m), R"({"cid":"c1","role":"user","content":"hi","when_busy":"follow_up","queued":true,"x":1})");
}

TEST(RelayInbound, ALaterPlaceWaitsItsTurnThenChecksAgain) {
    RelayFlowLimits const limits{.place_wait = 600ms};
    // Second in the order ("d0" sorts first): the claim starts one place later, the message still free.
    {
        Bench b(PlainChat{"t1"}, limits);
        b.host->jobs->desktops = {Value{{"device", "d0"}}, Value{{"device", "d1"}}};
        // Taken before the delivery so the measured span covers the whole wait. Only a lower bound
        // is checked, because a slow machine can lengthen the span but not shorten it.
        auto const start = std::chrono::steady_clock::now();
        b.deliver(J(R"({"cid":"c1","role":"user","content":"hi"})"));
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->agent_stub->prompt_count() == 1; }));
        EXPECT_GE(std::chrono::steady_clock::now() - start, limits.place_wait);
    }
    // Third in the order: another computer claims the message during the wait, so this one ends.
    {
        Bench b(PlainChat{"t1"}, limits);
        b.host->jobs->desktops = {Value{{"device", "d0"}}, Value{{"device", "c9"}}, Value{{"device", "d1"}}};
        b.host->add_message(J(R"({"cid":"c1","role":"user","content":"hi"})"));
        // The Bench's own deliver would block until the claim is over, while here the other
        // computer's claim has to land during the wait.
        b.host->deliver(J(R"({"cid":"c1","role":"user","content":"hi"})"));  // the handling runs on
        // The claim's task must be running before the other claim is written. Otherwise the
        // handling could find the message taken at the start, and the check after the wait would
        // go untested.
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->state().claims.task_runs("c1"); }));
        auto claimed = J(R"({"cid":"c1","role":"user","content":"hi","relay_claim":{"device":"d0"}})");
        // Chat and message are passed by value, so they live in the coroutine's frame across the
        // wait for the thread lock.
        auto mark = [](HeldChatHandle chat, Value claimed) -> Task<void> {
            auto locked = co_await lock_thread(chat->thread);
            locked->messages.at(0) = std::move(claimed);
        };
        b.host->run(mark(b.host->chat, claimed));
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->state().claims.running_cids().empty(); }));
        EXPECT_EQ(b.host->opener->opens(), 0u);
        EXPECT_FALSE(b.host->state().claims.taken("c1"));
    }
}

TEST(RelayInbound, KickoffsAreAdmittedAgainstTheComputersCapacity) {
    // The rows follow third + max(second, in flight) < first, with a first number of 0 meaning no
    // limit. The larger of the two counts is used, not their sum: in row two a sum would give 1 +
    // 1 = 2 and refuse. The last row gives 1 + max(0, 1) = 2, which is not below 2.
    struct Case {
        CapacityReport report;
        int in_flight;
        bool admitted;
    };
    Case const cases[] = {
        {{0, 5, 3}, 4, true},   // no limit
        {{2, 1, 0}, 1, true},   // 0 + max(1, 1) < 2
        {{2, 2, 0}, 0, false},  // running reaches the limit
        {{2, 0, 1}, 1, false},  // other workspaces' tasks count too
    };
    for (auto const& c : cases) {
        Bench b;
        b.host->set_capacity(c.report);
        for (int i = 0; i < c.in_flight; ++i) b.host->hub->in_flight.insert("f" + std::to_string(i));
        EXPECT_EQ(b.host->run(admit_kickoff(*b.host->chat, std::string("k-cid"))), c.admitted) << c.report.capacity;
        // Admission itself enters the cid among those in flight, so the next kickoff is counted
        // against it; a refusal leaves no entry behind.
        EXPECT_EQ(b.host->hub->in_flight.contains("k-cid"), c.admitted);
    }
}

TEST(RelayInbound, ARefusedKickoffIsHandedBackForTheComputersCap) {
    Bench b(CardChat{"card1", "b1"});
    // A limit of 1 with one already running: 0 + max(1, 0) = 1 is not below 1, so the kickoff is
    // refused.
    b.host->set_capacity({1, 1, 0});
    b.deliver(J(R"({"cid":"c1","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"})"));
    auto const deferred = b.api.log_of("POST", "/v1/agent-kickoffs/k1/defer");
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].body, R"({"reason":"computer_cap"})");
    EXPECT_TRUE(b.api.log_of("POST", "/v1/agent-kickoffs/k1/claim").empty());
    // This mark is what lets the second delivery below through, since the capacity report stays at
    // its limit throughout.
    EXPECT_TRUE(b.host->state().claims.handed_back("c1"));
    EXPECT_EQ(b.host->opener->opens(), 0u);
    // Delivered again, the handed-back kickoff skips the capacity and is claimed.
    b.host->run(handle_inbound_message(b.host->chat,
                                       J(R"({"cid":"c1","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"})"),
                                       std::nullopt));
    // Waits for the host to settle as well as for the prompt, so the request log is complete when
    // the claims are counted.
    ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->agent_stub->prompt_count() == 1 && b.host->settled(); }));
    EXPECT_EQ(b.api.log_of("POST", "/v1/agent-kickoffs/k1/claim").size(), 1u);
}

TEST(RelayInbound, AFirstKickoffIsJudgedByItsBackendWithOneRefreshOfAStaleAgentList) {
    struct Case {
        char const* name;
        char const* agents;       // what the workspace lists; the cache starts empty
        bool ours;
    };
    Case const cases[] = {
        {"agent runs here after the refresh", R"([{"id":"a1","agent_local_access":true}])", true},
        {"agent unknown after the refresh", R"([{"id":"a2","agent_local_access":true}])", false},
        {"agent without local access", R"([{"id":"a1","agent_local_access":false}])", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(CardChat{"card1", "b1"});
        // What a fetch from the workspace would return, as opposed to the cached list stored
        // below.
        b.host->jobs->agents = J(c.agents).get<std::vector<Value>>();
        auto set_backend = [](HeldChatHandle chat) -> Task<void> {
            auto locked = co_await lock_thread(chat->thread);
            (*locked->session_record)["backend"] = J(R"({"kind":"acp","agent":"a1"})");
        };
        b.host->run(set_backend(b.host->chat));
        // An empty list 10 s old is stale, so the check has to fetch before it can know agent
        // "a1".
        b.host->relay->store_agents(Clock::now() - 10s, {});
        EXPECT_EQ(b.host->run(inbound_thread_is_ours(b.host->chat, true)), c.ours);
        // A list fetched 2 s ago is not fetched again.
        Bench fresh(CardChat{"card1", "b1"});
        fresh.host->jobs->agents = J(c.agents).get<std::vector<Value>>();
        fresh.host->run(set_backend(fresh.host->chat));
        fresh.host->relay->store_agents(Clock::now() - 2s, {});
        // False even in the row whose workspace does list "a1" with local access: the empty list
        // is recent enough to be believed, so no fetch corrects it.
        EXPECT_FALSE(fresh.host->run(inbound_thread_is_ours(fresh.host->chat, true)));
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
