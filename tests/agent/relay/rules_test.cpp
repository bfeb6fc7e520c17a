// ctest-label: relay agent
#include "helper/agent-host/src/relay/rules.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/thread/store.h"

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {
Value J(char const* text) { return Value::parse(text); }
// Turns a JSON array into the vector the rules take as a thread's messages or a device list. The
// order is kept, and rules below depend on it: the newest claim is the last one in the array, and
// a batch starts at the first message that qualifies.
std::vector<Value> Msgs(char const* array) {
    std::vector<Value> out;
    for (auto const& m : Value::parse(array)) out.push_back(m);
    return out;
}
// A time text `ago` milliseconds before `now`.
constexpr std::int64_t kNow = 1'765'000'000'000;
Value seen_ago(std::int64_t ago) { return iso_timestamp_ms(kNow - ago); }

// A text is read as UTC whatever it ends with: 07:08:09 on 2024-05-06 is second 1'714'979'289, and
// the case ending in +02:00 gives that same second plus its half, so an offset does not shift the
// result. Fraction digits past the third are cut (.123456 gives 123 ms) and a bare trailing dot
// adds nothing. Blanks around the text and other separators are accepted, while missing seconds or
// a stray letter yield no time at all.
TEST(RelayRules, TimeTextsReadAsUtcMilliseconds) {
    struct Case { char const* text; std::optional<std::int64_t> ms; };
    Case const cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-06T07:08:09.123Z", 1'714'979'289'123},
        {" 2024-05-06 07:08:09.5+02:00 ", 1'714'979'289'500},
        {"2024/05/06_07.08.09.123456", 1'714'979'289'123},
        {"2024-05-06T07:08:09.", 1'714'979'289'000},
        {"2024-13-01T00:00:00Z", 1'735'689'600'000},  // month 13 is January of the next year
        {"2024-05-06T07:08", std::nullopt},
        {"2024-05-06Tx7:08:09Z", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.ms) << c.text;
    // Later cases write their stamps with iso_timestamp_ms and the rules read them back, so the
    // two must be inverses or the ages tested below would be off.
    EXPECT_EQ(parse_timestamp_ms(iso_timestamp_ms(kNow)), kNow);
}

// In these cases a backend is refused for a "server" kind, for a parked member that is set, or for
// an agent missing from the loaded ones. A backend that says nothing usable (null, an array, a
// blank agent) counts as ours.
TEST(RelayRules, BackendIsOurs) {
    using Agents = std::optional<Strings>;
    // `agents` has two empty states that differ: nullopt means the list was not loaded, so agent
    // "a1" gets the benefit of the doubt, while an empty list means it was loaded without "a1", so
    // the backend is refused.
    struct Case { char const* backend; Agents agents; bool ours; };
    Case const cases[] = {
        {R"({"kind":"server","agent":"a1"})", Strings{"a1"}, false},
        {R"({"kind":"model","parked":[]})", std::nullopt, false},  // an empty array is set
        {R"({"kind":"model","parked":0})", std::nullopt, true},
        {R"({"kind":"acp","agent":"a1"})", std::nullopt, true},     // agents not loaded yet
        {R"({"kind":"acp","agent":"a1"})", Strings{}, false},
        {R"({"kind":"acp","agent":"a1"})", Strings{"a0", "a1"}, true},
        {R"({"kind":"acp","agent":"a2"})", Strings{"a1"}, false},
        {R"({"kind":"acp","agent":""})", Strings{}, true},
        {"null", Strings{}, true},
        {"[1]", Strings{}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(backend_is_ours(J(c.backend), c.agents), c.ours) << c.backend;
}

// Two steps are tested together. stamp_standing_ms reduces a stamp to how long it has stood still,
// taking the larger of what this computer watched and the stamp's age less the allowed clock
// spread. pin_holds then compares that with the lapse period, which is exclusive: 74'999 ms holds
// and 75'000 ms does not.
TEST(RelayRules, APinHoldsWhileItsStampWasSeenToMoveWithinSeventyFiveSecondsWhateverTheClocksAndControlsForThirty) {
    // With these values a stamp seen for the first time may read up to 194'999 ms old: 194'999 -
    // 120'000 = 74'999, just under the lapse. One millisecond more gives 75'000 and frees the pin.
    constexpr std::int64_t kLapse = 75'000, kSpread = 120'000;
    auto const pinned = J(R"({"kind":"acp","device":"other"})");
    struct Case {
        char const* name;
        Value backend;
        std::string seen;       // the newest liveness stamp read
        std::int64_t stood_ms;  // how long this computer saw it stand
        std::int64_t spread_ms;
        bool holds;
    };
    // A negative argument gives a stamp in the future: ago(-120'000) is two minutes after kNow, as
    // a computer whose clock runs ahead would write it.
    auto ago = [](std::int64_t ms) { return iso_timestamp_ms(kNow - ms); };
    Case const cases[] = {
        // With clocks in step and no spread allowed, the stamp's own age decides.
        {"in step, 74.999 s old", pinned, ago(74'999), 0, 0, true},
        {"in step, 75 s old", pinned, ago(75'000), 0, 0, false},
        {"in step, seen standing 75 s", pinned, ago(0), 75'000, 0, false},
        // The clocks may be 2 minutes apart: a stamp's age counts less that.
        {"first seen, 194.999 s old", pinned, ago(194'999), 0, kSpread, true},
        {"first seen, 195 s old", pinned, ago(195'000), 0, kSpread, false},
        // Its computer's clock ahead: the stamp reads as in the future, so what this computer saw
        // decides, and a stamp that stopped moving frees the pin all the same.
        {"from the future, seen moving", pinned, ago(-120'000), 74'999, kSpread, true},
        {"from the future, seen standing 75 s", pinned, ago(-120'000), 75'000, kSpread, false},
        // Its computer's clock behind: a stamp that reads 2 minutes old but keeps moving holds.
        {"2 minutes behind, seen moving", pinned, ago(150'000), 20'000, kSpread, true},
        {"not a time", pinned, "not a time", 0, kSpread, false},
        {"never seen", pinned, "", 0, kSpread, false},
        {"pinned here", J(R"({"kind":"acp","device":"me"})"), ago(0), 0, kSpread, false},
        {"not an acp thread", J(R"({"kind":"model","device":"other"})"), ago(0), 0, kSpread, false},
    };
    for (auto const& c : cases) {
        // For the stamp 150'000 ms old that was watched for 20'000 ms, the age less the spread is
        // 30'000, which is the larger value and still below the lapse. For a future stamp the age
        // part is negative, so the watched time decides.
        auto const standing = stamp_standing_ms(c.seen, c.stood_ms, kNow, c.spread_ms);
        EXPECT_EQ(pin_holds(c.backend, c.seen, "me", standing, kLapse), c.holds) << c.name;
    }
    EXPECT_FALSE(pin_holds(pinned, ago(0), "", 0, kLapse));  // no device of ours: not pinned elsewhere

    // Builds a thread record whose backend is pinned to `device` and whose control was sent `ago`
    // milliseconds before kNow. The parameter hides the lambda of the same name above.
    auto record = [](char const* device, std::int64_t ago) {
        return Value{{"backend", {{"kind", "acp"}, {"device", device}}},
                     {"relay_control", {{"at", iso_timestamp_ms(kNow - ago)}}}};
    };
    // A control counts as recent when the record is pinned to the asking device and the control is
    // less than 30 seconds old: 29'999 passes, 30'000 does not. Two blank device ids do not match
    // each other, and a time that cannot be read is not recent.
    struct Control { Value record; char const* device; bool recent; };
    Control const controls[] = {
        {record("me", 29'999), "me", true},
        {record("me", 30'000), "me", false},
        {record("other", 0), "me", false},
        {record("", 0), "", false},
        {J(R"({"backend":{"kind":"acp","device":"me"},"relay_control":{"at":"later"}})"), "me", false},
    };
    for (auto const& c : controls) EXPECT_EQ(relay_control_recent(c.record, c.device, kNow), c.recent) << c.record;
}

// The two answers are separate and can differ either way. A stale pin with another computer's
// newest claim is held here but not claimed here; a live pin elsewhere without claims is claimed
// here but not held. A computer named in the backend outranks pin and claims in both.
TEST(RelayRules, HeldAndClaimedHere) {
    // The last message carries no claim, so the newest claim has to be found by looking further
    // back, where "me" comes after "other".
    auto const claims_me = Msgs(R"([{"relay_claim":{"device":"other"}},{"relay_claim":{"device":"me"}},{"role":"user"}])");
    auto const claims_other = Msgs(R"([{"relay_claim":{"device":"me"}},{"relay_claim":{"device":"other"}}])");
    // A claim with a blank device names no computer and counts as no claim.
    auto const no_claims = Msgs(R"([{"role":"user","relay_claim":{"device":""}}])");
    auto const waiting = Msgs(R"([{"role":"assistant","content":"hi"},{"role":"user","content":"fix it"}])");
    auto const pinned = J(R"({"kind":"acp","device":"other"})");
    // `pin_holds` is handed in ready-made, so these cases do not depend on stamps or clocks; the
    // test above covers how it is worked out.
    struct Case { char const* name; Value backend; bool pin_holds; std::vector<Value> messages; bool held; bool claimed; };
    Case const cases[] = {
        {"computer names us", J(R"({"computer":"me","kind":"acp","device":"other"})"), true, claims_other, true, true},
        {"computer names another", J(R"({"computer":"other"})"), false, claims_me, false, false},
        {"live pin, our newest claim", pinned, true, claims_me, true, true},
        {"live pin, their newest claim", pinned, true, claims_other, false, false},
        {"live pin, no claims", pinned, true, no_claims, false, true},
        {"stale pin", pinned, false, claims_other, true, false},
        {"pinned here", J(R"({"kind":"acp","device":"me"})"), false, claims_other, true, true},
        {"no messages", pinned, true, {}, false, true},
        {"null backend", Value(), false, {}, true, true},
        // A person's message no computer has claimed yet: only a computer the thread names acts for it.
        {"a message waits", Value(), false, waiting, true, false},
        {"a message waits, pinned here", J(R"({"kind":"acp","device":"me"})"), false, waiting, true, true},
        {"a message waits after our claim", Value(), false, claims_me, true, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(thread_held_here(c.backend, c.pin_holds, c.messages, "me"), c.held) << c.name;
        // thread_claimed_here gets no pin_holds argument, so a lapsed pin alone does not change
        // its answer.
        EXPECT_EQ(thread_claimed_here(c.backend, c.messages, "me"), c.claimed) << c.name;
    }
}

// A message is open while it comes from the user, has content, and is neither claimed nor
// withdrawn. next_user_batch then picks, from the cids it is given, the messages that one turn
// takes together.
TEST(RelayRules, WaitingMessagesAndBatches) {
    // The claim is judged by kind of value, not by what it holds: an empty object already marks
    // the message as taken, while false leaves it open.
    struct Open { char const* message; bool open; };
    Open const opens[] = {
        {R"({"role":"user","content":"hi"})", true},
        {R"({"role":"user","content":""})", false},
        {R"({"role":"user","content":"hi","relay_claim":{}})", false},
        {R"({"role":"user","content":"hi","relay_claim":false})", true},
        {R"({"role":"user","content":"hi","relay_withdrawn":true})", false},
        {R"({"role":"assistant","content":"hi"})", false},
    };
    for (auto const& c : opens) EXPECT_EQ(is_open_user_message(J(c.message)), c.open) << c.message;

    auto cids_of = [](std::vector<Value> const& batch) {
        Strings out;
        for (auto const& m : batch) out.push_back(message_cid(m));
        return out;
    };
    // The order matters here: "x" sits between two wanted messages and the kickoff "k" between
    // plain ones, so the cases show what is skipped over and what ends a batch.
    auto const plain_then_kickoff = Msgs(R"([
        {"cid":"a","role":"user","content":"one"},
        {"cid":"x","role":"user","content":"not asked for"},
        {"cid":"b","role":"user","content":"two"},
        {"cid":"k","role":"user","content":"go","kickoff":true,"kickoff_push":"ko1"},
        {"cid":"c","role":"user","content":"three"}])");
    std::set<std::string> const all{"a", "b", "k", "c"};
    // "x" is not in the set and is passed over without ending the batch. The kickoff does end it,
    // so "c" waits for a later batch although it was asked for.
    EXPECT_EQ(cids_of(next_user_batch(plain_then_kickoff, all)), (Strings{"a", "b"}));
    // A kickoff that comes first forms a batch of its own, and "c" after it is left out.
    EXPECT_EQ(cids_of(next_user_batch(plain_then_kickoff, {"k", "c"})), (Strings{"k"}));
    EXPECT_EQ(cids_of(next_user_batch(plain_then_kickoff, {"c"})), (Strings{"c"}));
    EXPECT_TRUE(next_user_batch(plain_then_kickoff, {}).empty());
    // A kickoff whose push is empty is not a kickoff for batching.
    EXPECT_EQ(cids_of(next_user_batch(Msgs(R"([{"cid":"a","role":"user","content":"1","kickoff":true,"kickoff_push":""},
        {"cid":"b","role":"user","content":"2"}])"), {"a", "b"})), (Strings{"a", "b"}));
}

// A claim lapses when three things agree: the claim and its computer's presence have both stood
// for at least the lapse period, and this computer's own presence has stood for less. The last one
// shows that the presence data read here is current; without it a stale listing would make other
// computers look gone.
TEST(RelayRules, AClaimBindsUntilItAndItsComputersPresenceStoodStillForTheLapsePeriod) {
    constexpr std::int64_t kLapse = 75'000;
    // The two values lie on either side of the limit: 75'000 counts as standing still, 74'999 as
    // still moving.
    constexpr std::int64_t kStill = 75'000, kMoving = 74'999;
    struct Case {
        char const* name;
        ClaimStanding standing;
        bool binds;
    };
    Case const cases[] = {
        {"both stood the lapse period", {kStill, kStill, 1'000}, false},
        {"the claim made lately, its computer gone", {kMoving, 600'000, 1'000}, true},
        {"an old claim, its computer's presence moving", {600'000, kMoving, 1'000}, true},
        // What this computer reads of the presence is not current: no claim lapses on it.
        {"this computer's own presence not listed", {600'000, 600'000, std::nullopt}, true},
        {"this computer's own presence standing still as long", {600'000, 600'000, kStill}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(claim_binds(c.standing, kLapse), c.binds) << c.name;
}

// The kickoff flag is read by truthiness (automation 1 counts) and forces "follow_up" over any
// wish to steer. Steering is also turned into "follow_up" by a non-empty context_refs, while an
// empty array leaves it. A push id is returned for a kickoff when it is text, so the number 5
// gives none and the message stays a kickoff.
TEST(RelayRules, KickoffsAndInboundModes) {
    struct Case { char const* message; char const* mode; std::optional<std::string> push; bool kickoff; };
    Case const cases[] = {
        {R"({"kickoff":true,"when_busy":"steer","kickoff_push":"p"})", "follow_up", "p", true},
        {R"({"automation":1,"steer":true})", "follow_up", std::nullopt, true},
        {R"({"when_busy":"refuse"})", "refuse", std::nullopt, false},
        {R"({"when_busy":"write"})", "write", std::nullopt, false},
        {R"({"when_busy":"queued"})", "follow_up", std::nullopt, false},
        {R"({"steer":true,"context_refs":[{"id":"f"}]})", "follow_up", std::nullopt, false},
        {R"({"steer":true,"context_refs":[]})", "steer", std::nullopt, false},
        {R"({"kickoff":false,"kickoff_push":"p"})", "follow_up", std::nullopt, false},
        {R"({"kickoff":true,"kickoff_push":5})", "follow_up", std::nullopt, true},
    };
    for (auto const& c : cases) {
        auto const m = J(c.message);
        EXPECT_EQ(inbound_mode(m), c.mode) << c.message;
        EXPECT_EQ(kickoff_push_of(m), c.push) << c.message;
        EXPECT_EQ(is_kickoff(m), c.kickoff) << c.message;
    }
    EXPECT_EQ(message_computer(J(R"({"computer":"c1"})")), "c1");
    // A computer that is not text reads as blank, just like one that was not named.
    EXPECT_EQ(message_computer(J(R"({"computer":3})")), "");
    EXPECT_EQ(computer_or(J(R"({"computer":""})"), "fb"), "fb");
    EXPECT_EQ(computer_or(J(R"({"computer":"c1"})"), "fb"), "c1");
}

// Folders are ranked by whose they are: first those tagged for this computer, then those without a
// usable tag (absent, blank or not text), then those of "board". A folder tagged for another
// computer is not picked.
TEST(RelayRules, FoldersAndClaimantTags) {
    EXPECT_EQ(claimant_tags("d1", "h1"), (Strings{"helper:h1", "desktop:d1"}));
    EXPECT_EQ(claimant_tags("", "h1"), (Strings{"helper:h1"}));
    EXPECT_EQ(claimant_tags("d1", std::nullopt), (Strings{"desktop:d1"}));
    // Both tags belong to one computer, so a folder matches through either. In the fourth case the
    // desktop folder has a blank path and is passed over, and the helper's "/h" is taken.
    auto const tags = claimant_tags("d1", "h1");
    struct Case { char const* folders; char const* path; };
    Case const cases[] = {
        {R"([{"path":"/b","computer":"board"},{"path":"/n"},{"path":" /mine ","computer":"desktop:d1"}])", "/mine"},
        {R"([{"path":"/b","computer":"board"},{"path":"/n","computer":""},{"path":"/o","computer":"desktop:d2"}])", "/n"},
        {R"([{"path":"/b","computer":"board"},{"path":"/o","computer":"desktop:d2"}])", "/b"},
        {R"([{"path":"   ","computer":"desktop:d1"},{"path":"/h","computer":"helper:h1"}])", "/h"},
        {R"([{"path":"/n","computer":7}])", "/n"},
        {R"([])", ""},
        {R"({"path":"/x"})", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(pick_folder_path(J(c.folders), tags), c.path) << c.folders;

    auto const devices = Msgs(R"([{"device":"d1","helper":"h1"},{"device":"d2","helper":"h2"}])");
    // The order of the devices decides, not that of the folders: h2's folder is listed first, yet
    // d1 is the first device that has one.
    EXPECT_EQ(device_with_folder(J(R"([{"path":"/x","computer":"helper:h2"},{"path":"/y","computer":"desktop:d1"}])"), devices), "d1");
    EXPECT_EQ(device_with_folder(J(R"([{"path":" ","computer":"desktop:d1"},{"path":"/x","computer":"helper:h2"}])"), devices), "d2");
    EXPECT_EQ(device_with_folder(J(R"([{"path":"/x","computer":"board"}])"), devices), "");
}

// The position is this device's index once the list is sorted: the preferred device first, then
// those that are away, then the rest by the bytes of their ids. With "z" preferred and "me"
// missing from the list, the order is z, a, me and the position is 2.
TEST(RelayRules, DevicePosition) {
    // A bool, a number and a string together must make a device away, so the flags are not tied to
    // one JSON type.
    auto const away = R"({"autostart":true,"keeps_running":1,"keep_awake":"yes"})";
    auto devices = [&](std::string const& text) {
        std::string t = text;
        // Puts the object in place of every AWAY marker. The loop ends because the inserted text
        // has no upper-case AWAY for the next search to find.
        for (auto p = t.find("AWAY"); p != std::string::npos; p = t.find("AWAY")) t.replace(p, 4, away);
        return Msgs(t.c_str());
    };
    struct Case { char const* name; std::string devices; char const* me; char const* preferred; std::size_t position; };
    Case const cases[] = {
        {"alone", R"([])", "me", "", 0},
        {"by bytes", R"([{"device":"a"},{"device":"me"},{"device":"z"}])", "me", "", 1},
        {"shorter first", R"([{"device":"mee"},{"device":"me"}])", "me", "", 0},
        {"preferred first", R"([{"device":"a"},{"device":"z"}])", "me", "z", 2},
        {"we are preferred", R"([{"device":"a","away":AWAY},{"device":"me"}])", "me", "me", 0},
        {"away before others", R"([{"device":"z","away":AWAY},{"device":"me"},{"device":"a"}])", "me", "", 2},
        {"missing: inserted", R"([{"device":"a"},{"device":"c"}])", "b", "", 1},
        {"duplicates and blanks dropped", R"([{"device":"a"},{"device":"a"},{"device":""},{"helper":"h"},{"device":"me"}])", "me", "", 1},
        {"the first of a repeated id wins", R"([{"device":"me"},{"device":"a","away":AWAY},{"device":"a"}])", "me", "", 1},
        {"no device of ours", R"([{"device":"a"}])", "", "", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(device_position(c.me, devices(c.devices), c.preferred), c.position) << c.name;
    EXPECT_EQ(kDevicePlaceMs, 3'000);
}

// The delay is 25 seconds doubled for each failure after the first and capped at 300: four
// failures give 200, and five would give 400 but stop at 300. Zero failures count like one, and a
// lost relay waits the full 300 at once. The largest 32-bit count checks that the doubling cannot
// overflow.
TEST(RelayRules, RetryDelays) {
    struct Case { bool lost; std::uint32_t failures; std::uint32_t seconds; };
    Case const cases[] = {
        {false, 0, 25}, {false, 1, 25}, {false, 2, 50}, {false, 3, 100}, {false, 4, 200},
        {false, 5, 300}, {false, 6, 300}, {false, 17, 300}, {false, 4'294'967'295u, 300},
        {true, 0, 300}, {true, 1, 300},
    };
    for (auto const& c : cases) EXPECT_EQ(relay_retry_delay(c.lost, c.failures), c.seconds) << c.failures;
}

TEST(RelayRules, AsksApprovalsTextsAndContext) {
    // Each entry misses or breaks one condition of the rules below, so an entry that turns up in
    // the wrong result points at the condition that failed.
    auto const messages = Msgs(R"([
        {"cid":"ap1","kind":"approval","acp":true,"relay":true,"state":{}},
        {"cid":"ap2","kind":"approval","acp":true,"relay":true,"state":{"request_id":"r"}},
        {"cid":"ap3","kind":"approval","acp":true,"relay":true,"decided":"allow_once"},
        {"kind":"approval","acp":true,"relay":1},
        {"cid":"ap5","kind":"approval","acp":true},
        {"cid":"q1","kind":"ask","acp":true,"decided":"x","state":{"request_id":"r1"},"ask":{"q":1}},
        {"cid":"q2","kind":"ask","acp":true,"sending":true,"state":{"request_id":"r2"}},
        {"cid":"q3","kind":"ask","acp":true,"state":{"request_id":""}},
        {"cid":"q4","kind":"ask","acp":true,"state":{"request_id":"r4"},"ask":{"q":4},"content":"  text ","context_refs":[1,2]},
        {"content":"  ","context_refs":{"no":"array"}},
        {"content":"last","context_refs":[3]}])");
    // An approval is orphaned when it was relayed, is undecided and has no request id to answer.
    // "ap2" has an id, "ap3" is decided and "ap5" was not relayed. The entry without a cid is
    // still reported, as a blank one.
    EXPECT_EQ(orphaned_approval_cids(messages), (Strings{"ap1", ""}));
    {
        auto with_another = messages;
        with_another.push_back(J(R"({"cid":"q5","kind":"ask","acp":1,"state":{"request_id":"r5"}})"));
        // "q1" is decided, "q2" is being sent and "q3" has a blank request id, which leaves "q4".
        // The added "q5" shows that acp may be any truthy value and that a missing ask becomes
        // null.
        EXPECT_EQ(open_asks(messages), (std::vector<OpenAsk>{{"q4", "r4", J(R"({"q":4})")}}));
        EXPECT_EQ(open_asks(with_another),
                  (std::vector<OpenAsk>{{"q4", "r4", J(R"({"q":4})")}, {"q5", "r5", Value()}}));
    }
    EXPECT_EQ(pending_ask(J(R"({"state":{"request_id":"r"}})")), (OpenAsk{"", "r", Value()}));
    // The request id has to be text; a number leaves nothing to answer, while a missing cid above
    // just reads as blank.
    EXPECT_EQ(pending_ask(J(R"({"cid":"c","state":{"request_id":7}})")), std::nullopt);
    // Texts are trimmed before the check for emptiness, so a content of blanks adds no entry.
    EXPECT_EQ(message_texts(messages), (Strings{"text", "last"}));
    // References of all messages are joined in message order, and a context_refs that is not an
    // array is passed over.
    EXPECT_EQ(Value(context_refs_of(messages)), J("[1,2,3]"));
}
}  // namespace
