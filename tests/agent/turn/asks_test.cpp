// ctest-label: turns agent
// Ending a turn's open asks: a person's choice on an approval, a stop of the running turn, and the
// expiry of the open asks, against a session agent that records what reaches the adapter.
#include "helper/agent-host/src/turn/asks.h"

#include <gtest/gtest.h>

#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Writes down each call that reaches the session's agent as one line of text, so a test can
// compare the calls and their order in one go. Both flags start off: fail_answers makes a
// permission answer fail after it was written down, hang_cancel keeps a cancel waiting.
struct RecordingAgent final : test::StubSessionAgent {
    std::vector<std::string> calls;
    bool fail_answers = false;
    bool hang_cancel = false;
    Task<std::expected<void, Error>> cancel(std::string session_id) override {
        calls.push_back("cancel " + session_id);
        if (hang_cancel) {
            // Nothing sets this latch, so the wait lasts its whole hour unless the caller gives up
            // first. The hour only has to be far beyond the turn's own cancel limit.
            Latch never;
            co_await never.wait_until(Clock::now() + 1h);
        }
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<void, Error>> answer_permission(std::string, std::string request_id,
                                                       std::optional<std::string> option) override {
        // An absent option is written as "cancelled", which tells a withdrawn request from one
        // answered with an option id such as "a". The line is stored before the failure below, so
        // an answer that could not be delivered still shows what was tried.
        calls.push_back("permission " + request_id + " " + option.value_or("cancelled"));
        if (fail_answers) co_return fail("no pending permission request with that id");
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<void, Error>> answer_question(std::string, std::string request_id, Value reply) override {
        calls.push_back("question " + request_id + " " + json::write_compact(reply));
        co_return std::expected<void, Error>{};
    }
};

// An open approval: its state holds the request id and "decided" is empty. The tests compare
// compact JSON text, so the order of the keys counts: "cid" stands last, and an "always" added by
// a decision follows it.
Value approval(char const* cid, char const* request_id) {
    return Value{{"role", "assistant"}, {"kind", "approval"}, {"acp", true}, {"state", Value{{"request_id", request_id}}},
                 {"acp_options", Value{{"allow_once", "a"}, {"allow_always", "b"}, {"reject_once", "c"}}},
                 {"decided", ""}, {"cid", cid}};
}
// An open question differs from an approval in its kind, in having no options and in a null
// "answers", which an expiry leaves as it is.
Value question(char const* cid, char const* request_id) {
    return Value{{"role", "assistant"}, {"kind", "ask"}, {"acp", true}, {"state", Value{{"request_id", request_id}}},
                 {"decided", ""}, {"answers", nullptr}, {"cid", cid}};
}

struct Asks : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    SessionHandle session = std::make_shared<AgentSession>();
    TurnHandle turn;
    int hooks = 0;

    void SetUp() override {
        session->agent = agent;
        session->state.session_id = "s1";
        // Stopping an idle session is refused, so the session has to look busy for the stop tests
        // to get anywhere.
        session->state.busy = true;
        // The cancel limit of 200 ms bounds how long a stop waits for an agent that does not
        // return from its cancel.
        turn = new_turn({.chat = std::make_shared<ChatThread>(), .session = session, .executor = io.get_executor(),
                         .permission_limits = {.cancel_limit = 200ms}});
        // Counts the change reports, because one action has to give one report however many items
        // it changed.
        turn->set_change_hook([this] { ++hooks; });
    }
    void put(std::vector<Value> items) {
        // The lambda captures nothing: a coroutine's parameters live in its own frame, while
        // captures would stay in the temporary lambda object.
        test::run_async(io, [](ThreadHandle t, std::vector<Value> list) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            for (auto& m : list) locked->messages.push_back(std::move(m));
            co_return true;
        }(turn->chat, std::move(items)));
    }
    std::vector<Value> messages() { return test::thread_messages(io, turn->chat); }
    void choose(char const* cid, char const* choice) {
        test::run_async(io, [](std::string c, std::string ch, TurnHandle t) -> Task<bool> {
            co_await apply_approval_choice(std::move(c), std::move(ch), std::move(t));
            co_return true;
        }(cid, choice, turn));
    }
};

// Each row runs one choice on a fresh approval and checks three things: the option id sent to the
// agent, the item left in the chat and the single change report.
TEST_F(Asks, ChoicesReachTheAgentAndSettleTheApproval) {
    struct Case {
        char const* choice;
        Value options;
        bool fail;
        char const* sent;
        char const* after;  // the item's "state", "decided", "cid" and what follows, compact
    };
    Value const all{{"allow_once", "a"}, {"allow_always", "b"}, {"reject_once", "c"}};
    Case const cases[] = {
        {"reject", all, false, "permission r1 c", R"({"state":null,"decided":"skip","cid":"x"})"},
        {"allow_always", all, false, "permission r1 b", R"({"state":null,"decided":"apply","cid":"x","always":true})"},
        {"allow_once", all, false, "permission r1 a", R"({"state":null,"decided":"apply","cid":"x"})"},
        // A choice without an option: sent "cancelled", and the item reads "skip".
        {"allow_once", Value{{"allow_once", ""}, {"reject_once", "c"}}, false, "permission r1 cancelled",
         R"({"state":null,"decided":"skip","cid":"x"})"},
        {"maybe", all, false, "permission r1 cancelled", R"({"state":null,"decided":"skip","cid":"x"})"},
        // Not delivered: "expired".
        {"allow_once", all, true, "permission r1 a", R"({"state":null,"decided":"expired","cid":"x"})"},
    };
    for (auto const& c : cases) {
        // Every row uses the cid "x" and the request id "r1", so the item of the row before has to
        // go first; messages()[0] below is then this row's item.
        test::run_async(io, [](ThreadHandle t) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->messages.clear();
            co_return true;
        }(turn->chat));
        auto item = approval("x", "r1");
        item["acp_options"] = c.options;
        put({item});
        agent->calls.clear();
        agent->fail_answers = c.fail;
        hooks = 0;
        choose("x", c.choice);
        ASSERT_EQ(agent->calls, std::vector<std::string>{c.sent}) << c.choice;
        auto m = messages()[0];
        // Drops the keys a decision leaves alone, so only "state", "decided", "cid" and a possible
        // "always" are compared.
        for (auto key : {"role", "kind", "acp", "acp_options"}) m.erase(key);
        EXPECT_EQ(json::write_compact(m), c.after) << c.choice;
        // An answer that could not be delivered changes the item too, so it is reported like the
        // others.
        EXPECT_EQ(hooks, 1);
    }
}

TEST_F(Asks, ASecondDecisionAndOddItemsChangeNothing) {
    // Without the "acp" mark, or with an empty request id, an approval has no agent request to
    // answer, and a choice on it is dropped.
    auto no_acp = approval("n", "r2");
    no_acp.erase("acp");
    auto no_id = approval("i", "");
    put({approval("x", "r1"), no_acp, no_id});
    choose("x", "allow_once");
    choose("x", "reject");  // already decided
    choose("n", "allow_once");
    choose("i", "allow_once");
    choose("missing", "allow_once");
    EXPECT_EQ(agent->calls, std::vector<std::string>{"permission r1 a"});
    // The later "reject" has not turned "apply" into "skip".
    EXPECT_EQ(messages()[0]["decided"], "apply");
}

TEST_F(Asks, AStopExpiresThenCancelsAndAnswersEveryOpenAsk) {
    put({approval("a1", "r1"), question("q1", "r2"), approval("a2", "r3")});
    // This approval still carries its request id in "state", so "decided" alone keeps it out of
    // the stop.
    auto decided = approval("a3", "r4");
    decided["decided"] = "apply";
    put({decided});
    agent->hang_cancel = true;  // the cancel is given up after the turn's limit
    auto const started = Clock::now();
    EXPECT_TRUE(test::run_async(io, stop_turn(turn)));
    // The agent's cancel would hold for an hour and the turn gives it 200 ms; five seconds leaves
    // room for a slow machine.
    EXPECT_LT(Clock::now() - started, 5s);
    // The cancel goes first, then the permissions in chat order, then the questions: r3 comes
    // before r2 although the question stands between the two approvals.
    EXPECT_EQ(agent->calls, (std::vector<std::string>{"cancel s1", "permission r1 cancelled", "permission r3 cancelled",
                                                       R"(question r2 {"action":"cancel"})"}));
    auto const list = messages();
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(list[i]["decided"], "expired");
        EXPECT_TRUE(list[i]["state"].is_null());
    }
    EXPECT_EQ(list[3]["decided"], "apply");
    // Three asks expired together, which makes one report.
    EXPECT_EQ(hooks, 1);
    std::lock_guard lock(turn->mutex);
    EXPECT_TRUE(turn->state.stop_requested);
}

TEST_F(Asks, StoppingTwiceOrAnIdleSessionDoesNothing) {
    put({approval("a1", "r1")});
    EXPECT_TRUE(test::run_async(io, stop_turn(turn)));
    agent->calls.clear();
    // The first stop left stop_requested set, and that refuses the second.
    EXPECT_FALSE(test::run_async(io, stop_turn(turn)));
    {
        std::lock_guard lock(turn->mutex);
        // Clears the mark of the first stop, so the refusal below can come only from the idle
        // session.
        turn->state.stop_requested = false;
    }
    {
        std::lock_guard lock(session->mutex);
        session->state.busy = false;
    }
    EXPECT_FALSE(test::run_async(io, stop_turn(turn)));
    EXPECT_TRUE(agent->calls.empty());
}

TEST_F(Asks, ExpiryMarksOpenAsksOnlyAndAnswersNobody) {
    EXPECT_FALSE(test::run_async(io, expire_turn_asks(turn)));  // nothing open: no hook
    EXPECT_EQ(hooks, 0);
    // An "acp" of 0 counts as not set: the third item is neither listed as pending nor expired.
    put({approval("a1", "r1"), question("q1", "r2"), Value{{"kind", "approval"}, {"acp", 0}, {"cid", "off"}}});
    EXPECT_EQ(pending_request_ids(messages(), "approval"), std::vector<std::string>{"r1"});
    EXPECT_EQ(pending_request_ids(messages(), "ask"), std::vector<std::string>{"r2"});
    EXPECT_TRUE(test::run_async(io, expire_turn_asks(turn)));
    EXPECT_EQ(hooks, 1);
    auto const list = messages();
    // The expiry changes the item in place: "state" becomes null and "decided" is filled, while
    // the other keys keep their values and places.
    EXPECT_EQ(json::write_compact(list[1]),
              R"({"role":"assistant","kind":"ask","acp":true,"state":null,"decided":"expired","answers":null,"cid":"q1"})");
    EXPECT_FALSE(list[2].contains("decided"));
    EXPECT_TRUE(agent->calls.empty());
    EXPECT_TRUE(pending_request_ids(list, "approval").empty());
}

}  // namespace
}  // namespace palvenor::agent
