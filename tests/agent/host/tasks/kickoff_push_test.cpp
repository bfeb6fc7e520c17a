// ctest-label: host agent
#include "helper/agent-host/src/host/tasks/kickoff_push.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/thread/store.h"
#include "tests/agent/host/tasks_fixture.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using test::J, test::TasksBench;

// Without seen the record has no relay_seen field at all, which is a different case from a field
// that cannot be read as a time.
void put_thread(TasksBench& b, std::string const& id, json::Value backend, std::optional<json::Value> seen) {
    json::Value record = json::Value::object();
    record["id"] = id;
    record["user"] = "user-1";
    record["backend"] = std::move(backend);
    if (seen) record["relay_seen"] = *seen;
    b.api.put("ai_chat_sessions", std::move(record));
}

// The message id is derived from the session, so session s1 gives msg-s1. The expected calls and
// watched entries are built on that form.
json::Value message(std::string const& session, char const* fields) {
    auto m = J(fields);
    if (!session.empty()) m["session"] = session;
    m["id"] = "msg-" + session;
    return m;
}

// Counts the reads of one thread record, which separates a push dropped before any request from
// one decided on what the thread says.
int reads_of(TasksBench& b, std::string const& session) {
    return static_cast<int>(b.api.log_of("GET", "/api/collections/ai_chat_sessions/records/" + session).size());
}

// Runs one push per row through the same host and compares the relay calls. Afterwards it checks
// which messages are watched, moves the clock to let two pins lapse, and checks the chats opened
// over the whole run.
TEST(KickoffPush, TakesAThreadOnlyWhenItIsThisComputersAndNotPinnedElsewhereLatelyAndWatchesWhatItLetsBe) {
    TasksBench b;
    // Only c8 has a board. The thread of c11 names a card whose board cannot be found, so that
    // push must open nothing.
    b.api.put("cards", J(R"({"id":"c8","board":"b8"})"));
    b.api.put("cards", J(R"({"id":"c11"})"));
    // The stamp is written relative to the bench's wall clock; a negative age puts it in the
    // future, as a computer whose clock runs ahead would.
    auto const seen = [&](std::int64_t age) { return json::Value(iso_timestamp_ms(b.now - age)); };
    auto const pinned = J(R"({"kind":"acp","device":"device-2"})");
    struct Case {
        char const* name;
        json::Value backend;
        std::optional<json::Value> seen;
        char const* fields;
        char const* taken_by;  // the chat the relay catches up with; null: none
    };
    // A pin holds for 75 s, and the 2 minutes of clock difference come on top: 75 000 + 120 000 =
    // 195 000 ms. So an age of 194 999 still holds the thread and 195 000 lets it go. A missing or
    // unreadable stamp holds nothing, and a kickoff_push that is not empty overrides even a pin
    // one second old.
    Case const cases[] = {
        {"assistant", J(R"({"kind":"acp"})"), std::nullopt, R"({"role":"assistant"})", nullptr},
        {"no-role", J(R"({"kind":"acp"})"), std::nullopt, R"({})", nullptr},
        // The clocks may be 2 minutes apart: a stamp first read here counts that much younger.
        {"pin-194999", pinned, seen(194'999), R"({"role":"user"})", nullptr},
        {"pin-195000", pinned, seen(195'000), R"({"role":"user"})", "pin-195000"},
        {"pin-future", pinned, seen(-120'000), R"({"role":"user"})", nullptr},
        {"pin-no-seen", pinned, std::nullopt, R"({"role":"user"})", "pin-no-seen"},
        {"pin-bad-seen", pinned, json::Value("yesterday"), R"({"role":"user"})", "pin-bad-seen"},
        {"pushed", pinned, seen(1'000), R"({"role":"user","extra":{"kickoff":true,"kickoff_push":"k1"}})", "pushed"},
        {"push-empty", pinned, seen(1'000), R"({"role":"user","extra":{"kickoff":true,"kickoff_push":""}})", nullptr},
        {"card", J(R"({"kind":"model","card":"c8"})"), std::nullopt, R"({"role":"user"})", "c8"},
        {"card-no-board", J(R"({"kind":"acp","card":"c11"})"), std::nullopt, R"({"role":"user"})", nullptr},
        {"not-acp", J(R"({"kind":"chat"})"), std::nullopt, R"({"role":"user"})", nullptr},
        {"server", J(R"({"kind":"server"})"), std::nullopt, R"({"role":"user"})", nullptr},
        {"no-backend-object", json::Value("acp"), std::nullopt, R"({"role":"user"})", nullptr},
    };
    for (auto const& c : cases) {
        put_thread(b, c.name, c.backend, c.seen);
        b.calls.clear();
        b.finish(handle_kickoff_push(b.host, message(c.name, c.fields)));
        std::vector<TasksBench::Call> expected;
        // The chat is named after its card where the thread has one, otherwise after the thread;
        // the message id follows the thread in both cases.
        if (c.taken_by) expected.push_back({"catch_up", c.taken_by, std::string("msg-") + c.name});
        EXPECT_EQ(b.calls, expected) << c.name;
        // Whatever the outcome, a push must leave no opening mark behind, or the next push of that
        // session would be taken for a second one.
        EXPECT_TRUE(b.opening_empty()) << c.name;
    }
    // A message that is not a person's reads nothing.
    EXPECT_EQ(reads_of(b, "assistant"), 0);
    EXPECT_EQ(reads_of(b, "no-role"), 0);
    EXPECT_EQ(reads_of(b, "pin-195000"), 1);
    // What it let be for a pin is watched; what it took is not.
    std::set<std::string> watched;
    // Id and thread are joined into one string and put in a set, so the comparison does not depend
    // on the order of the watched messages.
    for (auto const& [id, thread] : b.relay->watched_messages()) watched.insert(id + " " + thread);
    EXPECT_EQ(watched, (std::set<std::string>{"msg-pin-194999 pin-194999", "msg-pin-future pin-future",
                                              "msg-push-empty push-empty"}));
    // Once this computer has seen those stamps stand for 75 s, by its own clock, the pins are let go,
    // the one from a clock 2 minutes ahead as well.
    for (std::string const name : {"pin-194999", "pin-future"}) {
        b.calls.clear();
        // One millisecond short of the 75 s counted on the monotonic clock from the first push, so
        // the pin still holds; the next step of 1 ms lets it go.
        b.mono += 74'999ms;
        b.finish(handle_kickoff_push(b.host, message(name, R"({"role":"user"})")));
        EXPECT_TRUE(b.calls.empty()) << name;
        b.mono += 1ms;
        b.finish(handle_kickoff_push(b.host, message(name, R"({"role":"user"})")));
        EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"catch_up", name, "msg-" + name}})) << name;
        // Takes the clock back to where the first pushes saw it, so the second name starts from
        // the same reading.
        b.mono -= 75'000ms;
    }
    // A message without a session does nothing.
    b.calls.clear();
    b.finish(handle_kickoff_push(b.host, J(R"({"role":"user","id":"x"})")));
    EXPECT_TRUE(b.calls.empty());
    // The card's chat and the plain chat were opened as held chats of their keys.
    std::vector<std::string> held;
    for (auto const& chat : b.held()) held.push_back(TasksBench::chat_name(*chat));
    // The order is that of opening, which is why the two lapsed pins come last and the card chat
    // c8 stands at index 4.
    EXPECT_EQ(held, (std::vector<std::string>{"pin-195000", "pin-no-seen", "pin-bad-seen", "pushed", "c8", "pin-194999",
                                              "pin-future"}));
    EXPECT_EQ(std::get<CardChat>(b.held()[4]->key), (CardChat{"c8", "b8"}));
}

// The relay starts out knowing a1 only, while the server lists a1 and a2. So a2 is found by one
// fetch, a3 stays unknown after another and its push is dropped, and a1 causes no request.
TEST(KickoffPush, FetchesTheAgentsOnceMoreForAnAgentItDoesNotKnow) {
    TasksBench b;
    b.relay->store_agents(Clock::now(), {J(R"({"id":"a1","agent_local_access":true})")});
    b.api.set_user_agents("user-1", J(R"([{"id":"a1","agent_local_access":true},{"id":"a2","agent_local_access":true}])"));
    put_thread(b, "s-a2", J(R"({"kind":"acp","agent":"a2"})"), std::nullopt);
    put_thread(b, "s-a3", J(R"({"kind":"acp","agent":"a3"})"), std::nullopt);
    put_thread(b, "s-a1", J(R"({"kind":"acp","agent":"a1"})"), std::nullopt);
    auto const fetches = [&] { return b.api.log_of("GET", "/api/user/agents").size(); };

    b.finish(handle_kickoff_push(b.host, message("s-a2", R"({"role":"user"})")));
    EXPECT_EQ(fetches(), 1u);
    b.finish(handle_kickoff_push(b.host, message("s-a3", R"({"role":"user"})")));
    // The list was fetched for the push just before, yet an agent that is not in it is worth
    // another request.
    EXPECT_EQ(fetches(), 2u);
    b.finish(handle_kickoff_push(b.host, message("s-a1", R"({"role":"user"})")));
    EXPECT_EQ(fetches(), 2u);  // a known agent needs no fetch
    // No entry for s-a3, although its push did read the agents.
    EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"catch_up", "s-a2", "msg-s-a2"}, {"catch_up", "s-a1", "msg-s-a1"}}));
    EXPECT_TRUE(b.opening_empty());
}

// With the real relay, the pushed message msg-s1 has to be matched to the thread's message whose
// cid is r_msg-s1, that is, r_ in front of the id. It is there on the first load, so no reload is
// needed.
TEST(KickoffPush, TheRelayHandsThePushedMessageOnFromTheOpenedThread) {
    TasksBench b;
    b.use_real_relay();
    b.thread_messages = [](int) { return std::vector<json::Value>{J(R"({"cid":"r_msg-s1","role":"user","content":"hi"})")}; };
    put_thread(b, "s1", J(R"({"kind":"acp"})"), std::nullopt);
    b.finish(handle_kickoff_push(b.host, message("s1", R"({"role":"user"})")));
    ASSERT_EQ(b.held().size(), 1u);
    EXPECT_EQ(TasksBench::pending(*b.held()[0]), (std::set<std::string>{"r_msg-s1"}));
    EXPECT_EQ(b.loads, 1);
    EXPECT_TRUE(b.opening_empty());
}

// Both halves use a gate on the record read to stop a push halfway: first to let a second push of
// the same session run into it, then to stop the host in between.
TEST(KickoffPush, OnePushOfASessionRunsAtATimeAndNoneGoesOnAfterTheStop) {
    TasksBench b;
    put_thread(b, "s1", J(R"({"kind":"acp"})"), std::nullopt);
    b.api.gate("GET", "/api/collections/ai_chat_sessions/records/s1");
    auto first = b.begin(handle_kickoff_push(b.host, message("s1", R"({"role":"user"})")));
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.api.at_gate(); }, 20s));
    b.finish(handle_kickoff_push(b.host, message("s1", R"({"role":"user"})")));  // ends at once
    b.api.open_gate();
    ASSERT_TRUE(test::run_until(b.io, [&] { return *first; }, 20s));
    // A single read shows that the second push ended before it asked for the record.
    EXPECT_EQ(reads_of(b, "s1"), 1);
    EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"catch_up", "s1", "msg-s1"}}));
    EXPECT_TRUE(b.opening_empty());

    // The host stops while a push waits for the workspace: the push opens nothing and starts nothing.
    b.calls.clear();
    put_thread(b, "s2", J(R"({"kind":"acp"})"), std::nullopt);
    b.api.gate("GET", "/api/collections/ai_chat_sessions/records/s2");
    auto late = b.begin(handle_kickoff_push(b.host, message("s2", R"({"role":"user"})")));
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.api.at_gate(); }, 20s));
    // The stop falls between the request and its answer, so the push has to check for it again
    // after the wait and not only at its start.
    mark_host_stopped(*b.agents);
    b.api.open_gate();
    ASSERT_TRUE(test::run_until(b.io, [&] { return *late; }, 20s));
    EXPECT_TRUE(b.calls.empty());
    // Only the chat of s1 from the first half.
    EXPECT_EQ(b.held().size(), 1u);
    EXPECT_TRUE(b.opening_empty());
}

}  // namespace PALVENOR_TEST_UNIT
