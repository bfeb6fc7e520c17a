// ctest-label: relay agent
#include "helper/agent-host/src/relay/judgement.h"

#include <map>

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/rules.h"

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// A fixed present in milliseconds. Ages are subtracted from it, so the results do not depend on
// when the test runs.
constexpr std::int64_t kNow = 1'765'000'000'000;
// Ages below are chosen around this limit: 1'000 is well inside it, and a claim exactly 75'000 old
// already counts as lapsed.
constexpr std::int64_t kLapse = 75'000;

// A thread's stored page, as the workspace lists it.
std::vector<ThreadRecord> page(char const* records) {
    // The cid stays empty, since a stored page is identified by its record ids. The device is read
    // from the record's top, and a record without one gets an empty string.
    std::vector<ThreadRecord> out;
    for (auto const& r : Value::parse(records))
        out.push_back(ThreadRecord{std::string(json::text_or_empty(r, "id")), {}, std::string(json::text_or_empty(r, "device")), r});
    return out;
}

// The base each test adjusts. This run began 600'000 ms ago, so a claim 700'000 ms old comes from
// an earlier run and one 1'000 ms old from this one. The claim_binds rule is left at its default
// here; tests about other computers' claims set their own.
JudgementInputs inputs() {
    JudgementInputs in;
    in.device = "me";
    in.now = kNow;
    in.started = kNow - 600'000;
    in.lapse_ms = kLapse;
    return in;
}

char const* name_of(Verdict v) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a verdict is added. The "?" is reached only by a value outside the listed ones.
    switch (v) {
        case Verdict::Free: return "free";
        case Verdict::Lapsed: return "lapsed";
        case Verdict::BoundHere: return "bound here";
        case Verdict::BoundElsewhere: return "bound elsewhere";
        case Verdict::Answered: return "answered";
        case Verdict::Withdrawn: return "withdrawn";
    }
    return "?";
}

// Each person's message's verdict, as "id: verdict".
Strings verdicts(ThreadVerdict const& v) {
    Strings out;
    for (auto const& m : v.messages) out.push_back(m.id + ": " + name_of(m.verdict));
    return out;
}
// Keeps the batch's order, so comparing the result checks the sequence as well as the membership.
Strings ids_of(std::vector<MessageVerdict> const& batch) {
    Strings out;
    for (auto const& m : batch) out.push_back(m.id);
    return out;
}

// What answers a person's message, each a row of stored records read by this computer "me"; every
// claim here binds (its computer may still answer).
TEST(RelayJudgement, AMessageIsAnsweredByAFinishedReplyThatNamesItOrByAnOldReplyOfItsClaimer) {
    struct Case {
        char const* name;
        char const* records;
        // One entry for each message that gets a verdict. A message with blank content gets none,
        // which is why the last row lists "1" and not "2".
        Strings verdicts;
    };
    // The old reply row in steps: record 4, by "a" and naming nobody, answers "1" (claimed by "a")
    // and "2" (unclaimed) but not "3" (claimed by "b"). Record 6 is this computer's own, so it
    // leaves "5" free. Record 7 reaches back only as far as the reply before it, record 6, so it
    // does not answer "5" either.
    Case const cases[] = {
        {"a finished reply naming messages answers those wherever they stand, a steered one before it too",
         R"([{"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"a"}}},
             {"id":"2","role":"assistant","device":"a","content":"to both","extra":{"relay_reply_to":["1","3"]}},
             {"id":"3","role":"user","content":"steered in","extra":{"relay_claim":{"device":"a"}}},
             {"id":"4","role":"user","content":"m3","extra":{"relay_claim":{"device":"a"}}},
             {"id":"5","role":"assistant","device":"a","content":"to another","extra":{"relay_reply_to":["9"]}}])",
         {"1: answered", "3: answered", "4: bound elsewhere"}},
        {"a notice answers only the messages it names: a bare one answers no one's waiting message",
         R"([{"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"a"}}},
             {"id":"2","role":"notice","device":"a","content":"could not start","extra":{"relay_reply_to":["1"]}},
             {"id":"3","role":"user","content":"m2"},
             {"id":"4","role":"notice","device":"b","content":"the approval timed out"},
             {"id":"5","role":"user","content":"m3","extra":{"relay_claim":{"device":"b"}}},
             {"id":"6","role":"notice","device":"b","content":"bare"}])",
         {"1: answered", "3: free", "5: bound elsewhere"}},
        {"the note that an agent started from a summary answers nothing, in its stored form or its copy's",
         R"([{"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"a"}}},
             {"id":"2","role":"notice","device":"a","extra":{"notice_kind":"fresh_context","relay_reply_to":["1"]}},
             {"id":"3","role":"user","content":"m2","extra":{"relay_claim":{"device":"a"}}},
             {"id":"4","role":"notice","device":"a","notice_kind":"fresh_context","relay_reply_to":["3"]}])",
         {"1: bound elsewhere", "3: bound elsewhere"}},
        {"an unfinished reply, an open ask or approval and a reply a takeover closed answer nothing",
         R"([{"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"a"}}},
             {"id":"2","role":"assistant","device":"a","content":"half","extra":{"streaming":true,"relay_reply_to":["1"]}},
             {"id":"3","role":"assistant","kind":"approval","device":"a","extra":{"acp":true,"relay":true,"relay_reply_to":["1"]}},
             {"id":"4","role":"user","content":"m2","extra":{"relay_claim":{"device":"a"}}},
             {"id":"5","role":"assistant","device":"a","content":"half","extra":{"relay_closed":"b","relay_reply_to":["4"]}},
             {"id":"6","role":"user","content":"m3","extra":{"relay_claim":{"device":"a"}}},
             {"id":"7","role":"assistant","kind":"approval","device":"a","extra":{"decided":"allow_once","relay_reply_to":["6"]}}])",
         {"1: bound elsewhere", "4: bound elsewhere", "6: answered"}},
        {"an old reply naming none answers the messages since the reply before it with its writer's claim, or none "
         "when it is another computer's",
         R"([{"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"a"}}},
             {"id":"2","role":"user","content":"m2"},
             {"id":"3","role":"user","content":"m3","extra":{"relay_claim":{"device":"b"}}},
             {"id":"4","role":"assistant","device":"a","content":"old"},
             {"id":"5","role":"user","content":"m4"},
             {"id":"6","role":"assistant","device":"me","content":"this computer's own, old"},
             {"id":"7","role":"assistant","device":"a","content":"a second old one answers nothing before the first"}])",
         {"1: answered", "2: answered", "3: bound elsewhere", "5: free"}},
        {"withdrawn, and empty messages wait for nobody",
         R"([{"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"a"},"relay_withdrawn":true}},
             {"id":"2","role":"user","content":"  ","extra":{"relay_claim":{"device":"a"}}}])",
         {"1: withdrawn"}},
    };
    for (auto const& c : cases) EXPECT_EQ(verdicts(judge_thread(page(c.records), inputs())), c.verdicts) << c.name;
}

// Whose claim binds a message nothing answers, and when the message waits for this computer "me".
TEST(RelayJudgement, AClaimBindsWhileItsRunMayStillAnswerAndThePinBindsTheFreeOnes) {
    // Turns an age in milliseconds into the timestamp text a claim carries.
    auto const at = [](std::int64_t ago) { return iso_timestamp_ms(kNow - ago); };
    // A person's message as the workspace stores it, with the claim under "extra". The id doubles
    // as the content, because a blank message would get no verdict.
    auto const claimed = [&](std::string id, std::string device, std::int64_t ago) {
        return Value{{"id", id}, {"role", "user"}, {"content", id},
                     {"extra", {{"relay_claim", {{"device", device}, {"at", at(ago)}}}}}};
    };
    struct Case {
        char const* name;
        std::vector<Value> records;
        // Changes the base inputs for its row: who is answering here, whether other claims bind,
        // or whether the pin holds.
        std::function<void(JudgementInputs&)> given;
        Strings verdicts;
        // The messages this computer would take together, in thread order. It is empty when
        // another computer keeps the thread, even if some message in it reads as free.
        Strings batch;
    };
    // The first row in numbers: "1" is being answered here; "2", 1'000 ms old, was claimed in this
    // run and is inside the lapse; "3", 700'000 ms old, predates the start 600'000 ms ago; "4" is
    // exactly 75'000 ms old. The last two have lapsed, so they form the batch.
    std::vector<Case> const cases = {
        {"this computer's own claims: answered here, made in this run, from a run that ended, stood the lapse",
         {claimed("1", "me", 1000), claimed("2", "me", 1000), claimed("3", "me", 700'000), claimed("4", "me", kLapse)},
         [](JudgementInputs& in) { in.answering_here = {"1"}; },
         {"1: bound here", "2: bound here", "3: lapsed", "4: lapsed"},
         {"3", "4"}},
        {"a claim run's own earlier tries wait with the free ones; a turn running here keeps every claim",
         {claimed("1", "me", 1000), Value{{"id", "2"}, {"role", "user"}, {"content", "m2"}}},
         [](JudgementInputs& in) { in.own_claims_wait = true; },
         {"1: lapsed", "2: free"},
         {"1", "2"}},
        {"another computer's claim that binds holds the whole thread",
         {Value{{"id", "1"}, {"role", "user"}, {"content", "m1"}}, claimed("2", "other", 1000)},
         [](JudgementInputs& in) { in.claim_binds = [](std::string const&, Value const&) { return true; }; },
         {"1: free", "2: bound elsewhere"},
         {}},
        {"one that lapsed waits with the free ones",
         {claimed("1", "other", 100'000), Value{{"id", "2"}, {"role", "user"}, {"content", "m2"}}},
         [](JudgementInputs& in) { in.claim_binds = [](std::string const&, Value const&) { return false; }; },
         {"1: lapsed", "2: free"},
         {"1", "2"}},
        {"the thread's pin to another computer binds the free ones",
         {Value{{"id", "1"}, {"role", "user"}, {"content", "m1"}}},
         [](JudgementInputs& in) { in.pin_holds = true; },
         {"1: bound elsewhere"},
         {}},
        {"nor one of this computer's claims from a run that ended: the pinned computer takes both",
         {claimed("1", "me", 700'000), Value{{"id", "2"}, {"role", "user"}, {"content", "m2"}}},
         [](JudgementInputs& in) { in.pin_holds = true; },
         {"1: bound elsewhere", "2: bound elsewhere"},
         {}},
        {"unless this computer's claim is the thread's newest",
         {claimed("1", "other", 1000), Value{{"id", "2"}, {"role", "assistant"}, {"content", "a"}, {"extra", {{"relay_reply_to", Value::array({"1"})}}}},
          claimed("3", "me", 1000), Value{{"id", "4"}, {"role", "user"}, {"content", "m4"}}},
         [](JudgementInputs& in) {
             // The pin alone would bind "4" elsewhere. The newest claim is this computer's on "3",
             // still being answered here, so the thread stays and "4" is free to take. The other
             // computer's claim on "1" no longer counts, as that message is answered.
             in.pin_holds = true;
             in.answering_here = {"3"};
         },
         {"1: answered", "3: bound here", "4: free"},
         {"4"}},
    };
    for (auto const& c : cases) {
        // Fresh inputs for each row, because given changes them in place.
        auto in = inputs();
        c.given(in);
        std::vector<ThreadRecord> snapshot;
        for (auto const& r : c.records)
            snapshot.push_back(ThreadRecord{std::string(json::text_or_empty(r, "id")), {}, "", r});
        auto const v = judge_thread(snapshot, in);
        EXPECT_EQ(verdicts(v), c.verdicts) << c.name;
        EXPECT_EQ(ids_of(v.batch), c.batch) << c.name;
        // The flag is derived from the other results: nothing to take, and at least one message
        // bound to another computer. In the row with the newest claim here the batch holds "4", so
        // the flag must be false.
        EXPECT_EQ(v.held_elsewhere, c.batch.empty() && std::ranges::any_of(v.messages, [](MessageVerdict const& m) {
                                        return m.verdict == Verdict::BoundElsewhere;
                                    }))
            << c.name;
    }
}

// This computer's claims from a run that ended are marked, whatever keeps their messages now: the
// catch-up takes them back when another computer's claim or the thread's pin keeps the thread.
TEST(RelayJudgement, ThisComputersClaimsFromARunThatEndedAreMarkedWhateverKeepsTheirMessages) {
    auto in = inputs();
    // The pin is on so that the marks are tested while something else could keep the thread.
    in.pin_holds = true;
    auto const claim = [](char const* device, std::int64_t ago) {
        return Value{{"device", device}, {"at", iso_timestamp_ms(kNow - ago)}};
    };
    std::vector<ThreadRecord> snapshot;
    // Message "3" was claimed during this run, as 75'000 is less than 600'000, but it has stood
    // the full lapse and is marked like "1" from the earlier run. Message "2" is inside both
    // limits and stays unmarked.
    for (auto const& [id, c] : {std::pair{"1", claim("me", 700'000)}, std::pair{"2", claim("me", 1'000)},
                                std::pair{"3", claim("me", kLapse)}})
        snapshot.push_back(ThreadRecord{id, {}, "", Value{{"id", id}, {"role", "user"}, {"content", id}, {"extra", {{"relay_claim", c}}}}});
    auto const v = judge_thread(snapshot, in);
    // The newest claim of this run ("2") keeps the thread here against the pin.
    EXPECT_EQ(verdicts(v), (Strings{"1: lapsed", "2: bound here", "3: lapsed"}));
    // The marks are collected on their own because a verdict cannot stand in for them: under a pin
    // with no newer claim here, a lapsed claim's message reads as bound elsewhere.
    Strings lapsed;
    for (auto const& m : v.messages)
        if (m.own_lapsed) lapsed.push_back(m.id);
    EXPECT_EQ(lapsed, (Strings{"1", "3"}));
}

TEST(RelayJudgement, TheBatchEndsAtAKickoffAndATakeoverClosesWhatNamesItsMessagesAndCannotAnswerThem) {
    auto in = inputs();
    // Answers false for every claim, so message "1" waits like a free one and can be taken over.
    in.claim_binds = [](std::string const&, Value const&) { return false; };  // the claimer "gone" is gone
    // Records 2 and 3 are an unfinished reply and an open approval that name message "1". Record 6
    // is just as unfinished but names "8", which stands behind the kickoff.
    auto const snapshot = page(R"([
        {"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"gone"}}},
        {"id":"2","role":"assistant","device":"gone","content":"half","extra":{"streaming":true,"relay_reply_to":["1"]}},
        {"id":"3","role":"assistant","kind":"approval","device":"gone","extra":{"acp":true,"relay":true,"relay_reply_to":["1"]}},
        {"id":"4","role":"user","device":"me","content":"this computer's own chat's"},
        {"id":"5","role":"user","content":"m2"},
        {"id":"6","role":"assistant","device":"gone","content":"half of another","extra":{"streaming":true,"relay_reply_to":["8"]}},
        {"id":"7","role":"user","content":"go","extra":{"kickoff":true,"kickoff_push":"k1"}},
        {"id":"8","role":"user","content":"after the kickoff"}])");
    auto const v = judge_thread(snapshot, in);
    // "1" is taken over and "5" is free. "4" is left out because it was written on this computer,
    // and the kickoff "7" ends the batch, which keeps "8" out as well.
    EXPECT_EQ(ids_of(v.batch), (Strings{"1", "5"}));
    Strings closed;
    for (auto const& c : v.to_close)
        closed.push_back(c.id + (c.kind == RecordToClose::Kind::Reply ? " reply" : c.kind == RecordToClose::Kind::Approval ? " approval" : " ask"));
    // Closing follows the batch: records 2 and 3 name "1", which is in it, while record 6 names
    // only "8" and stays open.
    EXPECT_EQ(closed, (Strings{"2 reply", "3 approval"}));
    // The writer comes from the record's device, so the closing can tell whose reply it was.
    EXPECT_EQ(v.to_close.front().writer, "gone");
    EXPECT_EQ(v.to_close.front().record, snapshot[1].record) << "the record as read, its `extra` whole";

    // A kickoff first goes alone.
    auto const kickoff_first = judge_thread(page(R"([
        {"id":"7","role":"user","content":"go","extra":{"kickoff":true,"kickoff_push":"k1"}},
        {"id":"8","role":"user","content":"after"}])"),
                                            in);
    // With the kickoff at the front the batch is the kickoff by itself; the ordinary message after
    // it waits for a later one.
    EXPECT_EQ(ids_of(kickoff_first.batch), (Strings{"7"}));
}

// A gone computer's reply left streaming names two messages its own finished reply answered, each
// claimed by it. Each claim lapses a lapse period after this computer first saw it, as the relay
// counts; the reply is closed once both lapsed, which both began to do at the first judgement.
TEST(RelayJudgement, ALeftReplyOfAnsweredMessagesIsClosedOnceEveryClaimOnThemLapsedFromItsFirstSight) {
    auto const snapshot = page(R"([
        {"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"gone","at":"a"}}},
        {"id":"2","role":"user","content":"m2","extra":{"relay_claim":{"device":"gone","at":"b"}}},
        {"id":"3","role":"assistant","device":"gone","content":"done","extra":{"relay_reply_to":["1","2"]}},
        {"id":"4","role":"assistant","device":"gone","content":"half","extra":{"streaming":true,"relay_reply_to":["1","2"]}}])");
    std::map<std::string, std::int64_t> first_seen;  // by message, when its claim was first asked
    // Shared by reference between the loop and the rule below, which makes it the clock the claims
    // lapse by. The inputs' own now stays at kNow throughout.
    std::int64_t now = 0;
    auto in = inputs();
    in.claim_binds = [&](std::string const& id, Value const&) {
        // try_emplace inserts only when the id is new, so the first sight is kept and later
        // questions measure from it. Plain assignment would restart the period each round, and the
        // claims would never lapse.
        auto const since = first_seen.try_emplace(id, now).first->second;
        return now - since < kLapse;
    };
    std::vector<std::int64_t> closed_at;
    // The step does not divide the lapse evenly: at 72'000 the claims still bind, and 80'000 is
    // the first round at or past 75'000.
    for (now = 0; now <= 3 * kLapse; now += 8'000) {
        auto const v = judge_thread(snapshot, in);
        // The verdicts hold in every round, before and after the claims lapse: the finished reply
        // answers both messages, and the half reply changes nothing.
        EXPECT_EQ(verdicts(v), (Strings{"1: answered", "2: answered"}));
        // The snapshot never changes, so the reply is offered for closing again in later rounds.
        // Only the first time matters below.
        if (!v.to_close.empty()) closed_at.push_back(now);
    }
    // Both claims must be asked about in the first round. If the second were asked only once the
    // first had lapsed, at 80'000, its own period would end at 155'000 and the closing would slip
    // to 160'000.
    EXPECT_EQ(first_seen, (std::map<std::string, std::int64_t>{{"1", 0}, {"2", 0}}));
    ASSERT_FALSE(closed_at.empty());
    EXPECT_EQ(closed_at.front(), 80'000) << "at the first judgement a lapse period after both claims were seen";
}

// The same thread read from the workspace and from this computer's copy, where its not yet stored
// records sit and every relay field is at a record's top: one verdict.
TEST(RelayJudgement, TheStoredPageAndThisComputersCopyAreReadAlike) {
    ThreadState copy;
    // Adds a message to this computer's copy. An empty stored_id leaves it out of synced, which
    // makes it a record the workspace does not have yet.
    auto add = [&](char const* message, std::string const& stored_id, bool others) {
        auto m = Value::parse(message);
        // Has to come before the move on the next line, since both the key and the stored form are
        // read from m.
        if (!stored_id.empty()) copy.synced[message_cid(m)] = SyncedMessage{stored_id, history_json(m), 0, others};
        copy.messages.push_back(std::move(m));
    };
    add(R"({"cid":"c1","role":"user","content":"m1","relay_claim":{"device":"me"}})", "1", true);
    add(R"({"cid":"r1","role":"notice","notice_kind":"fresh_context","relay_reply_to":["1"]})", "", false);
    add(R"({"cid":"r2","role":"assistant","content":"done","relay_reply_to":["1"]})", "", false);
    add(R"({"cid":"c2","role":"user","content":"m2","relay_claim":{"device":"me"}})", "2", true);
    add(R"({"cid":"r3","role":"assistant","content":"finished here","relay_reply_to":["2"]})", "3", false);
    // The workspace's view of the same thread: it lacks r1 and r2, and its record 3 is an earlier
    // state of r3, still streaming.
    auto const stored = Value::parse(R"([
        {"id":"1","role":"user","content":"m1","extra":{"relay_claim":{"device":"me"}}},
        {"id":"2","role":"user","content":"m2","extra":{"relay_claim":{"device":"me"}}},
        {"id":"3","role":"assistant","device":"me","content":"half","extra":{"streaming":true,"relay_reply_to":["2"]}}])");
    std::vector<Value> records(stored.begin(), stored.end());
    // The merge pairs r3 with stored record 3 through its stored id, so that reply appears once,
    // and the copy's finished form is the one judged.
    auto const snapshot = thread_snapshot(records, copy, "me");
    Strings order;
    // Unstored records have no id yet, so their cid labels them.
    for (auto const& r : snapshot) order.push_back(r.id.empty() ? r.cid : r.id);
    EXPECT_EQ(order, (Strings{"1", "r1", "r2", "2", "3"})) << "the copy's unstored records after the one before them";
    auto in = inputs();
    // Makes this computer's own claims wait instead of bind. An unanswered message then reads as
    // lapsed, so the three checks below differ only in which replies they can see.
    in.own_claims_wait = true;
    // The copy's reply to m1, not stored yet, answers it; its finished reply to m2 is newer than the stored one.
    EXPECT_EQ(verdicts(judge_thread(snapshot, in)), (Strings{"1: answered", "2: answered"}));
    // The copy alone: the same.
    EXPECT_EQ(verdicts(judge_thread(copy_snapshot(copy, "me"), in)), (Strings{"1: answered", "2: answered"}));
    // The stored page alone: m1 waits (the note of a fresh context answers nothing), m2's reply streams.
    EXPECT_EQ(verdicts(judge_thread(page(stored.dump().c_str()), in)), (Strings{"1: lapsed", "2: lapsed"}));
}

// Two readers whose clocks are minutes apart read the same page: the batch starts at the same message.
TEST(RelayJudgement, TheLookBackCutGoesByThePagesOwnTimesAndKeepsTheMessagesHandedToTheClaim) {
    // Formats a time the given number of milliseconds before kNow, for the page's created and
    // updated fields.
    auto const made = [](std::int64_t ago) { return window_start_text(kNow - ago); };
    std::vector<ThreadRecord> snapshot;
    // The cid is the id with a "c" in front, which is the form the given list uses below.
    auto put = [&](std::string id, std::string role, std::int64_t created, std::optional<std::int64_t> updated = {}) {
        Value r{{"id", id}, {"role", role}, {"content", id}, {"created", made(created)}};
        if (updated) r["updated"] = made(*updated);
        // Replies name a message outside this page. A reply naming none could be read as an old
        // one and answer the messages before it, which would empty the batch.
        if (role != "user") r["extra"] = Value{{"relay_reply_to", Value::array({"elsewhere"})}};
        snapshot.push_back(ThreadRecord{id, "c" + id, "", r});
    };
    put("old", "user", 400'000);
    // As old as the first message by its creation, but its update 1'000 ms ago brings it inside
    // the look-back.
    put("written again lately", "user", 400'000, 1'000);
    // Made 350'000 ms ago and not touched since, so it lies beyond the 300'000 ms look-back and
    // stays only because it was handed to the claim.
    put("queued long", "user", 350'000);
    put("recent", "user", 100'000);
    put("answer", "assistant", 50'000, 2'000);
    // The slow clock is the telling one. A cut taken from the reader's time would then lie 120'000
    // + 300'000 = 420'000 ms before kNow and let in "old" at 400'000. The page's own times give
    // the same batch for all three readers.
    for (std::int64_t const clock : {-120'000, 0, 120'000}) {
        auto in = inputs();
        in.now = kNow + clock;
        in.look_back_ms = 300'000;
        // Names the message by cid, not by record id.
        in.given = {"cqueued long"};
        EXPECT_EQ(ids_of(judge_thread(snapshot, in).batch), (Strings{"written again lately", "queued long", "recent"}))
            << "a reader's clock " << clock << " ms off";
    }
}

}  // namespace PALVENOR_TEST_UNIT
