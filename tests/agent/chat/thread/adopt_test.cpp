// ctest-label: chats agent
#include "helper/agent-host/src/chat/thread/adopt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/relay/new_chat.h"
#include "test_support/chat_wire.h"

using namespace palvenor;
using namespace palvenor::agent;
using fakes::ScriptedAnswer;
using json::Value;
using test::ChatWire;

namespace PALVENOR_TEST_UNIT {

Value parse(char const* text) { return Value::parse(text); }

// GoogleTest builds a new fixture for each test, so records and thread state do not carry over.
// The wire must be declared before the thread, because members are initialised in that order and
// the thread takes wire.records.
struct Adopting : ::testing::Test {
    ChatWire wire;
    ThreadHandle thread = chat_thread_new(wire.records, "dev", thread_ops_for(CardChat{"c1", "b1"}),
                                          std::make_shared<CreateBudget>());

    // Stores a session directly in the fake API. User u1 and card c1 must match the thread and the
    // user passed to adopt, or the listing would not find it. Of several matching sessions, the
    // one with the latest last_active is adopted.
    Value session(std::string const& id, std::string const& last_active, std::string const& title = "") {
        return wire.api.put("ai_chat_sessions", Value{{"id", id}, {"user", "u1"}, {"title", title},
                                                      {"backend", {{"kind", "acp"}, {"card", "c1"}}},
                                                      {"last_active", last_active}});
    }
    // Returns the stored record, whose id the tests need to work out the cid of the adopted
    // message. The seq gives the message its place in the session.
    Value message(std::string const& session, int seq, std::string const& content, Value extra = Value::object()) {
        return wire.api.put("ai_chat_messages", Value{{"session", session}, {"seq", seq}, {"role", "user"},
                                                      {"content", content}, {"extra", std::move(extra)}});
    }
    RecordsResult<void> adopt() { return wire.run(adopt_thread(thread, "u1")); }
    // Returns a copy made under the thread's lock, so it does not follow later changes: call it
    // again after each adoption. The handle is a parameter and not a capture, because parameters
    // live in the coroutine's frame while captures die with the lambda object.
    ThreadState state() {
        return wire.run([](ThreadHandle t) -> Task<ThreadState> {
            auto locked = co_await lock_thread(t);
            co_return *locked;
        }(thread));
    }
    // Runs the change while the lock is held. The function is moved into a parameter so that it
    // lives as long as the coroutine.
    void edit(std::function<void(ThreadState&)> change) {
        wire.run([](ThreadHandle t, std::function<void(ThreadState&)> f) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            f(*locked);
            co_return true;
        }(thread, std::move(change)));
    }
    // Takes a fresh copy of the state on each call, so it shows the messages of now and not those
    // of an earlier snapshot.
    std::vector<std::string> contents() {
        std::vector<std::string> out;
        for (auto const& m : state().messages) out.emplace_back(json::text_or_empty(m, "content"));
        return out;
    }
};


// The extra map is the base and the record's own fields are laid over it. An empty or non-text
// kind does not replace the one from extra, and the role defaults to assistant.
TEST(MessageFromRecord, BuildsTheMessageFromExtraThenTheRecord) {
    struct Case {
        char const* record;
        char const* message;
    };
    // Approval, plan and ask get a null state, since a record holds no live one. They also become
    // expired unless they are already decided, have a turn, or have both acp and relay set; that
    // last exception does not hold for a plan.
    Case const cases[] = {
        {R"({"extra":{"x":1},"content":"hi"})", R"({"x":1,"role":"assistant","content":"hi"})"},
        {R"({"extra":[1],"role":"user","kind":"","content":""})", R"({"role":"user"})"},
        {R"({"extra":{"content":"old","kind":"note"},"content":"new","kind":0})",
         R"({"content":"new","kind":"note","role":"assistant"})"},
        {R"({"kind":"approval","extra":{"acp":true}})",
         R"({"acp":true,"role":"assistant","kind":"approval","state":null,"decided":"expired"})"},
        {R"({"kind":"approval","extra":{"acp":true,"relay":true}})",
         R"({"acp":true,"relay":true,"role":"assistant","kind":"approval","state":null})"},
        {R"({"kind":"plan","extra":{"acp":true,"relay":true}})",
         R"({"acp":true,"relay":true,"role":"assistant","kind":"plan","state":null,"decided":"expired"})"},
        {R"({"kind":"plan","extra":{"acp":true,"relay":true,"turn":3}})",
         R"({"acp":true,"relay":true,"turn":3,"role":"assistant","kind":"plan","state":null})"},
        {R"({"kind":"ask","extra":{"decided":"allow"}})",
         R"({"decided":"allow","role":"assistant","kind":"ask","state":null})"},
        {R"({"kind":"","extra":{"kind":"ask"}})",
         R"({"kind":"ask","role":"assistant","state":null,"decided":"expired"})"},
        {R"({"tool_log":[1],"actions":{"a":1},"extra":null})", R"({"role":"assistant","tool_log":[1],"actions":{"a":1}})"},
    };
    // Comparing the dumped text makes the key order count: content found in extra keeps its early
    // place when the record's value replaces it.
    for (auto const& c : cases) EXPECT_EQ(message_from_record(parse(c.record)).dump(), c.message) << c.record;
}

TEST_F(Adopting, NothingStoredClearsTheStoredFieldsAndKeepsTheMessages) {
    // Fills the fields that belong to a stored session, so that the checks below can tell a reset
    // from a field that was never set.
    edit([](ThreadState& s) {
        s.session_id = "gone";
        s.title = "t";
        s.synced["a"] = {"r", "{}", 4};
        s.next_seq = 4;
        s.session_record = Value::object();
        s.messages = {parse(R"({"cid":"a","content":"x"})")};
    });
    ASSERT_TRUE(adopt());
    auto const s = state();
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.user, "u1");
    EXPECT_EQ(s.session_id, "");
    EXPECT_EQ(s.title, "");
    EXPECT_TRUE(s.synced.empty());
    EXPECT_EQ(s.next_seq, 0u);
    EXPECT_FALSE(s.session_record);
    // The local message outlives the reset even though it had a synced entry, because no other
    // session takes its place.
    EXPECT_EQ(s.messages.size(), 1u);
    // The filter found the card's sessions of this user.
    auto const listed = wire.api.log_of("GET", "/api/collections/ai_chat_sessions/records");
    ASSERT_EQ(listed.size(), 1u);
    // The query is percent-encoded; it reads: user = 'u1' && backend.card = 'c1'.
    EXPECT_NE(listed[0].query.find("filter=user%20%3D%20%27u1%27%20%26%26%20backend.card%20%3D%20%27c1%27"),
              std::string::npos);
}

TEST_F(Adopting, StoredMessagesComeFirstThenTheLocalOnes) {
    session("sessiona0000001", "2024-01-01 00:00:00", "Title");
    std::vector<std::string> ids;
    for (int i = 1; i <= 3; ++i) ids.push_back(message("sessiona0000001", i, fmt::format("s{}", i))["id"]);
    edit([](ThreadState& s) { s.messages = {parse(R"({"cid":"l1","content":"l1"})"), parse(R"({"cid":"l2","content":"l2"})")}; });
    ASSERT_TRUE(adopt());
    auto const s = state();
    EXPECT_EQ(contents(), (std::vector<std::string>{"s1", "s2", "s3", "l1", "l2"}));
    EXPECT_EQ(s.session_id, "sessiona0000001");
    EXPECT_EQ(s.title, "Title");
    // next_seq is the highest stored seq, here 3; the two local messages have no number yet and do
    // not raise it.
    EXPECT_EQ(s.next_seq, 3u);
    // An adopted message gets the cid "r_" plus its record id, so adopting the same record again
    // gives the same cid.
    EXPECT_EQ(message_cid(s.messages[0]), "r_" + ids[0]);
    ASSERT_EQ(s.synced.size(), 3u);
    EXPECT_EQ(s.synced.at("r_" + ids[2]).record_id, ids[2]);
    EXPECT_EQ(s.synced.at("r_" + ids[2]).seq, 3u);
    // The synced text is the history form of the message as rebuilt from its record. It stands for
    // what the workspace holds, and a later difference from it shows a change.
    EXPECT_EQ(s.synced.at("r_" + ids[2]).text, history_json(message_from_record(wire.api.records("ai_chat_messages")[2])));
    // A local message has no synced entry, as no record exists for it.
    EXPECT_FALSE(s.synced.contains("l1"));
}

TEST_F(Adopting, AgainKeepsAnOpenQuestionAndTakesAWorkspaceEdit) {
    session("sessiona0000001", "2024-01-01 00:00:00");
    auto const asked = message("sessiona0000001", 1, "question?", Value{{"kind", "ask"}});
    auto const said = message("sessiona0000001", 2, "said");
    ASSERT_TRUE(adopt());
    std::string const ask_cid = "r_" + asked["id"].get<std::string>();
    // The first adoption left the question with a null state. Giving it a live one is what sets it
    // apart from the second message.
    edit([&](ThreadState& s) { (*message_by_cid(s, ask_cid))["state"] = Value{{"request_id", "q1"}}; });
    // Both records change in the workspace; only the edited one in memory is taken.
    ASSERT_TRUE(wire.run(wire.records->update_record("ai_chat_messages", asked["id"], Value{{"content", "edited q"}})));
    ASSERT_TRUE(wire.run(wire.records->update_record("ai_chat_messages", said["id"], Value{{"content", "edited"}})));
    ASSERT_TRUE(adopt());
    auto const s = state();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0]["content"], "question?");
    // A message rebuilt from the record would have a null state here, so this shows that the copy
    // in memory was kept.
    EXPECT_EQ(s.messages[0]["state"]["request_id"], "q1");
    EXPECT_EQ(s.messages[1]["content"], "edited");
    // The kept message is recorded with the workspace's text, so the next pass writes it back.
    EXPECT_NE(s.synced.at(ask_cid).text, history_json(s.messages[0]));
}

TEST_F(Adopting, AnotherSessionReplacesTheMessagesOrKeepsThemWhenItHasNone) {
    session("sessiona0000001", "2024-01-01 00:00:00");
    message("sessiona0000001", 1, "a1");
    ASSERT_TRUE(adopt());
    EXPECT_EQ(contents(), std::vector<std::string>{"a1"});
    // The first session is still stored; the second is taken because its last_active is later.
    session("sessionb0000001", "2024-02-01 00:00:00");
    message("sessionb0000001", 1, "b1");
    message("sessionb0000001", 2, "b2");
    ASSERT_TRUE(adopt());
    // "a1" is gone and not kept as a local message, because it came from the session that was
    // replaced.
    EXPECT_EQ(contents(), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(state().session_id, "sessionb0000001");

    session("sessionc0000001", "2024-03-01 00:00:00");
    ASSERT_TRUE(adopt());
    auto const s = state();
    EXPECT_EQ(s.session_id, "sessionc0000001");
    EXPECT_EQ(contents(), (std::vector<std::string>{"b1", "b2"}));
    // The kept messages have no records in the new session, so the old entries must go and the
    // numbering starts again from 0.
    EXPECT_TRUE(s.synced.empty());
    EXPECT_EQ(s.next_seq, 0u);
}

TEST_F(Adopting, KeepsTheNewest200AndDeletesNoneOfTheOlderRecords) {
    session("sessiona0000001", "2024-01-01 00:00:00");
    for (int i = 1; i <= 250; ++i) message("sessiona0000001", i, fmt::format("m{}", i));
    ASSERT_TRUE(adopt());
    auto const s = state();
    ASSERT_EQ(s.messages.size(), 200u);
    // 250 stored less the 200 kept leaves 50 older ones, so the first kept is m51.
    EXPECT_EQ(s.messages.front()["content"], "m51");
    EXPECT_EQ(s.messages.back()["content"], "m250");
    EXPECT_EQ(s.synced.size(), 200u);
    // This follows the highest seq and not the 200 messages in memory; counting those would give
    // new messages numbers already in use.
    EXPECT_EQ(s.next_seq, 250u);
    // A pass over the adopted thread leaves the stored history alone.
    wire.api.clear_log();
    auto pass = wire.run([](ThreadHandle t) -> Task<RecordsResult<bool>> {
        // The guard stays in the coroutine's frame, so the sync lock is held until the pass has
        // ended.
        auto guard = t->sync_lock.try_lock();
        co_return co_await sync_chat_session(t);
    }(thread));
    ASSERT_TRUE(pass) << pass.error().message;
    // The 50 older records have no synced entry, and the pass must not take that for a deletion.
    EXPECT_TRUE(wire.api.log_of("DELETE", "/").empty());
    EXPECT_EQ(wire.api.records("ai_chat_messages").size(), 250u);
}

TEST_F(Adopting, AFailedListingLeavesTheThreadNotReadyAndTheSyncLockFree) {
    // Starts from ready, so that the false checked below can only come from the failed adoption.
    edit([](ThreadState& s) {
        s.ready = true;
        s.session_id = "kept";
    });
    wire.api.script("GET", "/api/collections/ai_chat_sessions/records",
                    ScriptedAnswer{.status = 500, .body = fakes::pb_error_body(500, "down")});
    auto failed = adopt();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    auto const s = state();
    EXPECT_FALSE(s.ready);
    // The user is set even though the listing failed, while the session id from before is left
    // alone.
    EXPECT_EQ(s.user, "u1");
    EXPECT_EQ(s.session_id, "kept");
    // The returned guard is a temporary, so the lock is free again after this line.
    EXPECT_TRUE(thread->sync_lock.try_lock());
    // The adoption signalled the thread's change notification once.
    EXPECT_TRUE(wire.run(thread->changed->wait_until(Clock::now())));
}
}  // namespace
