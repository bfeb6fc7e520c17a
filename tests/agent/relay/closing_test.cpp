// ctest-label: relay agent
// Closing what a gone run left open, against the fake workspace: another computer's unfinished reply
// and open approval are written closed in one write (their writer left as it is) and this computer's
// own in its copy, for its sync; a refused write closes none of the stored ones; a run loading a
// thread closes what its computer's run before it left open and nothing else; and the judgement names
// for closing what a run that ended left of the answers of messages it no longer holds, while a run
// that goes on keeps those messages in view. A closed record answers nothing.
#include "helper/agent-host/src/relay/closing.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/history.h"
#include "test_support/relay_bench.h"
#include "test_support/two_hosts.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace test::relay_names;
using test::RelayHost;

// Thread "t1" as d2 left it when it died: the person's message "m1" with d2's claim, d2's reply to it
// still streaming ("r1") and its approval still open ("a1"); this computer is "d1".
struct Closing {
    fakes::RecordsApi api;
    int port = api.start();
    std::unique_ptr<RelayHost> host;

    Closing() {
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        api.put("ai_chat_messages", J(R"({"id":"m1","session":"t1","role":"user","content":"build it","seq":1,
                                          "extra":{"relay_claim":{"device":"d2","at":"2026-01-01T00:00:00.000Z"}}})"));
        api.put("ai_chat_messages", J(R"({"id":"r1","session":"t1","role":"assistant","kind":"","device":"d2",
                                          "content":"half of it","seq":2,
                                          "extra":{"streaming":true,"acp":true,"relay_reply_to":["m1"]}})"));
        api.put("ai_chat_messages", J(R"({"id":"a1","session":"t1","role":"assistant","kind":"approval","device":"d2",
                                          "content":"run the tests?","seq":3,
                                          "extra":{"acp":true,"relay":true,"state":{"request_id":"perm-1"},
                                                   "relay_reply_to":["m1"]}})"));
        host = std::make_unique<RelayHost>(api, "d1", PlainChat{"t1"}, "t1");
    }
    Value stored(std::string const& id) const {
        for (auto const& r : api.records("ai_chat_messages"))
            if (json::text_or_empty(r, "id") == id) return r;
        return Value();
    }
    RecordToClose of_d2(std::string const& id, RecordToClose::Kind kind) const {
        return RecordToClose{kind, id, "", "d2", stored(id)};
    }
    std::expected<void, PbError> close(std::vector<RecordToClose> records) {
        return host->run(close_records(*host->relay, host->chat->thread, std::move(records)));
    }
};

Value const& extra_of(Value const& record, char const* key) {
    return json::member_or_null(json::member_or_null(record, "extra"), key);
}

TEST(RelayClosing, AnotherComputersReplyAndApprovalAreWrittenClosedInOneWriteAndThisComputersOwnInItsCopy) {
    Closing c;
    c.host->add_message(J(R"({"cid":"c9","role":"assistant","content":"mine","streaming":true,"relay_reply_to":["m1"]})"));
    auto const own = RecordToClose{RecordToClose::Kind::Reply, "", "c9", "d1", c.host->message("c9")};
    ASSERT_TRUE(c.close({c.of_d2("r1", RecordToClose::Kind::Reply), c.of_d2("a1", RecordToClose::Kind::Approval), own}));

    EXPECT_EQ(c.api.log_of("POST", "/api/batch").size(), 1u);
    EXPECT_TRUE(c.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/r1").empty());
    // The reply: finished as a stop finishes one, what it holds kept; its writer still d2.
    auto reply = c.stored("r1");
    EXPECT_EQ(reply["device"], "d2");
    EXPECT_EQ(reply["content"], "half of it");
    EXPECT_TRUE(extra_of(reply, "streaming").is_null());
    EXPECT_EQ(extra_of(reply, "stopped"), true);
    EXPECT_EQ(extra_of(reply, kRelayClosedKey), "d1");
    EXPECT_EQ(extra_of(reply, "relay_reply_to"), J(R"(["m1"])"));
    // The approval: expired as a turn's open asks expire.
    auto approval = c.stored("a1");
    EXPECT_EQ(approval["device"], "d2");
    EXPECT_EQ(extra_of(approval, "decided"), "expired");
    EXPECT_TRUE(extra_of(approval, "state").is_null());
    EXPECT_EQ(extra_of(approval, kRelayClosedKey), "d1");
    // This computer's own reply, in the copy for its sync; nothing of it written here.
    auto mine = c.host->message("c9");
    EXPECT_FALSE(mine.contains("streaming"));
    EXPECT_EQ(mine["stopped"], true);
    EXPECT_EQ(mine[kRelayClosedKey], "d1");

    // Closed, none of them answers the message: with d2's claim lapsed it waits again, and nothing
    // is left to close.
    JudgementInputs in;
    in.device = "d1";
    in.claim_binds = [](std::string const&, Value const&) { return false; };
    std::vector<Value> page;
    for (auto const* id : {"m1", "r1", "a1"}) page.push_back(c.stored(id));
    auto const snapshot = c.host->run([](HeldChatHandle chat, std::vector<Value> page) -> Task<std::vector<ThreadRecord>> {
        auto locked = co_await lock_thread(chat->thread);
        co_return thread_snapshot(page, *locked, "d1");
    }(c.host->chat, page));
    auto const verdict = judge_thread(snapshot, in);
    ASSERT_NE(verdict.find("m1"), nullptr);
    EXPECT_EQ(verdict.find("m1")->verdict, Verdict::Lapsed);
    EXPECT_TRUE(verdict.to_close.empty());
}

TEST(RelayClosing, OneRecordIsOneUpdateAndARefusedWriteClosesNone) {
    struct Case {
        char const* name;
        bool both;     // the approval as well as the reply
        bool refused;  // the workspace answers the write as unavailable
    };
    Case const cases[] = {{"one record", false, false}, {"two records, refused", true, true}};
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        Closing c;
        if (k.refused) c.host->jobs->refuse = [] { return true; };
        std::vector<RecordToClose> records{c.of_d2("r1", RecordToClose::Kind::Reply)};
        if (k.both) records.push_back(c.of_d2("a1", RecordToClose::Kind::Approval));
        auto const done = c.close(records);
        EXPECT_EQ(done.has_value(), !k.refused);
        EXPECT_EQ(c.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/r1").size(), k.both ? 0u : 1u);
        EXPECT_EQ(extra_of(c.stored("r1"), "streaming").is_null(), !k.refused);
        EXPECT_TRUE(json::is_set(extra_of(c.stored("a1"), "state")));
    }
}

// What this computer's copy holds as a new run loads the thread: its own records from the run before
// (stored, written here), one of another computer, one of this run not stored yet, and the message
// this run's turn streams into.
TEST(RelayClosing, ARunLoadingTheThreadClosesWhatItsComputersRunBeforeLeftOpenAndNothingElse) {
    Closing c;
    struct Row {
        char const* message;
        char const* record_id;  // empty: not stored
        bool others;            // stored as another writer's
        bool closed;            // what the load leaves closed
    };
    Row const rows[] = {
        {R"({"cid":"o1","role":"assistant","content":"half","streaming":true})", "s1", false, true},
        {R"({"cid":"o2","role":"assistant","kind":"approval","acp":true,"relay":true,"state":null})", "s2", false, true},
        {R"({"cid":"o3","role":"assistant","content":"done"})", "s3", false, false},
        {R"({"cid":"o4","role":"assistant","kind":"approval","acp":true,"state":{"request_id":"p"}})", "s4", false, false},
        {R"({"cid":"x1","role":"assistant","content":"theirs","streaming":true})", "s5", true, false},
        {R"({"cid":"n1","role":"assistant","content":"new","streaming":true})", "", false, false},
        {R"({"cid":"t1","role":"assistant","content":"now","streaming":true})", "s6", false, false},
    };
    for (auto const& r : rows) {
        auto message = J(r.message);
        c.host->run([](HeldChatHandle chat, Value message, std::string id, bool others) -> Task<void> {
            auto locked = co_await lock_thread(chat->thread);
            auto const cid = message_cid(message);
            if (!id.empty()) locked->synced[cid] = SyncedMessage{id, history_json(message), 0, others};
            locked->messages.push_back(std::move(message));
        }(c.host->chat, message, r.record_id, r.others));
    }
    {
        std::lock_guard lock(c.host->chat->turn->mutex);
        c.host->chat->turn->state.current_cid = "t1";
    }
    c.host->run(close_own_dead_records(c.host->chat));
    for (auto const& r : rows) {
        auto const cid = std::string(json::text_or_empty(J(r.message), "cid"));
        SCOPED_TRACE(cid);
        auto const m = c.host->message(cid);
        EXPECT_EQ(m.contains(kRelayClosedKey), r.closed);
        if (!r.closed) continue;
        EXPECT_FALSE(m.contains("streaming"));
        if (json::member_or_null(m, "kind") == Value("approval")) EXPECT_EQ(json::member_or_null(m, "decided"), "expired");
        else EXPECT_EQ(json::member_or_null(m, "stopped"), true);
    }
    // Nothing was written to the workspace here: the thread's sync stores the copy.
    EXPECT_TRUE(c.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/s1").empty());
}

// A message d2 answered in part before it died ("r0" finished), its reply going on ("r1") and its
// approval open ("a1"): kept in view while d2's claim binds (or the thread's pin to a computer holds),
// closed once it no longer does; a record that names a message out of view is left alone; what this
// computer's run before this one left is closed whatever d2's claim does.
TEST(RelayClosing, TheJudgementClosesWhatAnEndedRunLeftOfAnswersOnlyOnceItsClaimNoLongerBinds) {
    auto record = [](char const* id, char const* writer, char const* text) {
        return ThreadRecord{id, "", writer, J(text)};
    };
    std::vector<ThreadRecord> snapshot{
        record("m1", "", R"({"role":"user","content":"build it","extra":{"relay_claim":{"device":"d2"}}})"),
        record("r0", "d2", R"({"role":"assistant","content":"first","extra":{"relay_reply_to":["m1"]}})"),
        record("r1", "d2", R"({"role":"assistant","content":"more","extra":{"streaming":true,"relay_reply_to":["m1"]}})"),
        record("a1", "d2", R"({"role":"assistant","kind":"approval","extra":{"acp":true,"relay_reply_to":["m1"]}})"),
        record("r2", "d2", R"({"role":"assistant","content":"x","extra":{"streaming":true,"relay_reply_to":["m1","m9"]}})"),
        // This computer's own, stored and not in its copy: a run before this one left it.
        record("o1", "d1", R"({"role":"assistant","content":"y","extra":{"streaming":true,"relay_reply_to":["m1"]}})"),
    };
    struct Case {
        char const* name;
        bool binds, pin;
        bool unstored;  // a reply of this computer's copy is not stored yet: "o1" may be its write on its way
        Strings closed, in_view;
    };
    Case const cases[] = {
        {"d2's claim binds", true, false, false, {"o1"}, {"m1"}},
        {"the thread's pin holds", false, true, false, {"o1"}, {"m1"}},
        {"d2's claim lapsed", false, false, false, {"r1", "a1", "o1"}, {}},
        {"d2's claim lapsed, a reply of the copy not stored yet", false, false, true, {"r1", "a1"}, {}},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.unstored)
            snapshot.push_back(ThreadRecord{"", "c7", "d1", J(R"({"role":"assistant","streaming":true,"relay_reply_to":["m1"]})")});
        JudgementInputs in;
        in.device = "d1";
        in.pin_holds = k.pin;
        in.claim_binds = [&](std::string const&, Value const&) { return k.binds; };
        auto const verdict = judge_thread(snapshot, in);
        ASSERT_NE(verdict.find("m1"), nullptr);
        EXPECT_EQ(verdict.find("m1")->verdict, Verdict::Answered);
        Strings closed;
        for (auto const& r : verdict.to_close) closed.push_back(r.id);
        EXPECT_EQ(closed, k.closed);
        EXPECT_EQ(verdict.answer_open, k.in_view);
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
