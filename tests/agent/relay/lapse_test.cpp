// ctest-label: relay agent
// Whether another computer's pin or claim still binds, by what this computer saw of its stamps: a
// stamp counts from when this computer first read it (an older copy read later changes nothing), a
// computer's clock 2 minutes off on either side neither frees a live computer's message nor holds a
// dead one's past the lapse period, and past that distance a live one's presence reads as gone.
#include "helper/agent-host/src/relay/lapse.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay/relay.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;

constexpr std::int64_t kNow = 1'765'000'000'000;
std::string stamp(std::int64_t ms) { return iso_timestamp_ms(kNow + ms); }

TEST(RelayLapse, AStampCountsFromTheFirstReadOfTheNewestOne) {
    struct Read {
        std::string stamp;
        std::chrono::milliseconds after;  // since the read before
        std::string newest;
        std::chrono::milliseconds stood;
    };
    Read const reads[] = {
        {stamp(0), 0ms, stamp(0), 0ms},
        {stamp(0), 30s, stamp(0), 30s},
        {stamp(-60'000), 10s, stamp(0), 40s},  // an older copy read after the newer one
        {stamp(1), 5s, stamp(1), 0ms},         // a later stamp: counted afresh
        {"", 5s, "", 0ms},                     // gone, or another text: counted afresh
        {"", 70s, "", 70s},
        {"not a time", 1s, "not a time", 0ms},
        {stamp(-60'000), 1s, stamp(-60'000), 0ms},
    };
    Sightings sightings;
    auto at = Clock::now();
    for (auto const& r : reads) {
        at += r.after;
        auto const seen = sightings.see("claim m1 d2", r.stamp, at);
        EXPECT_EQ(seen.stamp, r.newest) << r.stamp;
        EXPECT_EQ(seen.stood, r.stood) << r.stamp;
    }
    EXPECT_EQ(sightings.see("claim m2 d2", stamp(0), at).stood, 0ms);  // each thing on its own
}

TEST(RelayLapse, AClaimBindsWhileItsComputersPresenceMovesHoweverFarItsClockIsOffUpToTwoMinutes) {
    auto relay = relay_new("me", "box", "u1", "en", nullptr, nullptr);
    EXPECT_EQ(relay->options.flow.claim_lapse, 75s);
    EXPECT_EQ(relay->options.flow.clock_spread, 120s);
    struct Case {
        char const* name;
        std::int64_t ahead_ms;      // the claiming computer's clock against this one's
        bool live;                  // its presence moves (its "seen" at most 40 s old when read)
        bool listed;                // the presence lists it
        std::chrono::seconds after; // since this computer first read the claim
        bool binds;
    };
    Case const cases[] = {
        {"gone, in step, 74 s", 0, false, true, 74s, true},
        {"gone, in step, 75 s", 0, false, true, 75s, false},
        {"gone, 2 minutes ahead", 120'000, false, true, 75s, false},
        // Its stamps read 2 minutes older: they count from their own time less the spread.
        {"gone, 2 minutes behind, 73 s", -120'000, false, true, 73s, true},
        {"gone, 2 minutes behind, 74 s", -120'000, false, true, 74s, false},
        {"gone, not listed", 0, false, false, 75s, false},
        {"live, in step", 0, true, true, 600s, true},
        {"live, 2 minutes ahead", 120'000, true, true, 600s, true},
        {"live, 2 minutes behind", -120'000, true, true, 600s, true},
        // The bound: a live computer's presence 40 s old that reads 75 s older than the spread.
        {"live, 154 s behind", -154'000, true, true, 600s, true},
        {"live, 155 s behind", -155'000, true, true, 600s, false},
    };
    auto const first_mono = Clock::now();
    int n = 0;
    for (auto const& c : cases) {
        auto const message = "m" + std::to_string(++n);
        auto const claimer = "d" + std::to_string(n);
        Value const claim{{"device", claimer}, {"at", stamp(c.ahead_ms - 1'000)}};
        auto listed = [&](std::int64_t elapsed_ms) {
            // The claimer's "seen" is written by its own clock; this computer's own moves.
            auto const written = c.live ? elapsed_ms - 40'000 : -1'000;
            Records out{Value{{"device", "me"}, {"seen", stamp(elapsed_ms)}}};
            if (c.listed) out.push_back(Value{{"key", claimer}, {"seen", stamp(c.ahead_ms + written)}});
            return out;
        };
        EXPECT_TRUE(claim_binds_now(*relay, message, claim, listed(0), kNow, first_mono)) << c.name;
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
        EXPECT_EQ(claim_binds_now(*relay, message, claim, listed(elapsed), kNow + elapsed, first_mono + c.after), c.binds)
            << c.name;
    }
    // This computer's presence not listed, or not moving: what it reads of the presence is not current.
    relay = relay_new("me", "box", "u1", "en", nullptr, nullptr);
    Value const claim{{"device", "dx"}, {"at", stamp(-600'000)}};
    Records const unknown{Value{{"device", "dx"}, {"seen", stamp(-600'000)}}};
    EXPECT_TRUE(claim_binds_now(*relay, "mx", claim, unknown, kNow, first_mono + 600s));
    Records const stale{Value{{"device", "me"}, {"seen", stamp(-600'000)}}, Value{{"device", "dx"}, {"seen", stamp(-600'000)}}};
    EXPECT_TRUE(claim_binds_now(*relay, "mx", claim, stale, kNow, first_mono + 600s));
    EXPECT_FALSE(claim_binds_now(*relay, "mx", Value{{"device", "me"}, {"at", stamp(-600'000)}}, stale, kNow, first_mono));
}

// The README's figures: a presence written every 30 to 40 s and read through a 10 s cache may be 50 s
// old; a live computer that far behind looks gone from 145 s behind on, and its claims are then taken
// once they wait 195 s less that distance, at the first read of them here.
TEST(RelayLapse, ALiveComputerFarBehindLooksGoneFrom145SecondsAndItsClaimsGoAfter195SecondsLessTheDistance) {
    struct Case {
        char const* name;
        std::int64_t behind_ms;  // the claiming computer's clock behind this one's
        std::int64_t waited_ms;  // since it made the claim, by this computer's clock
        bool binds;
    };
    Case const cases[] = {
        {"144 s behind, claim long made", 144'000, 600'000, true},
        {"145 s behind, claim long made", 145'000, 600'000, false},
        {"150 s behind, claim 44 s old", 150'000, 44'000, true},
        {"150 s behind, claim 45 s old", 150'000, 45'000, false},
        {"119 s behind, claim 74 s old, first read now", 119'000, 74'000, true},
    };
    auto const mono = Clock::now();
    for (auto const& c : cases) {
        auto relay = relay_new("me", "box", "u1", "en", nullptr, nullptr);
        Value const claim{{"device", "d2"}, {"at", stamp(-c.behind_ms - c.waited_ms)}};
        // Its presence is 50 s old as read here; this computer's own moves.
        Records const listed{Value{{"device", "me"}, {"seen", stamp(0)}}, Value{{"device", "d2"}, {"seen", stamp(-c.behind_ms - 50'000)}}};
        EXPECT_EQ(claim_binds_now(*relay, "m1", claim, listed, kNow, mono), c.binds) << c.name;
    }
}

// This computer's wall clock is set back 300 s just after it first read a gone computer's claim: its
// own presence, written by that clock, reads earlier than before and still counts as moving, so the
// claim lapses 75 s after it was first read, not once the clock caught up. The same holds for another
// computer's presence: one whose clock is set back still reads as moving.
TEST(RelayLapse, AWallClockSetBackMovesThePresenceItWritesAndLeavesTheLapseAtSeventyFiveSeconds) {
    auto relay = relay_new("me", "box", "u1", "en", nullptr, nullptr);
    Value const claim{{"device", "d2"}, {"at", stamp(-1'000)}};
    auto const mono = Clock::now();
    auto listed = [](std::int64_t own_seen, std::int64_t other_seen) {
        return Records{Value{{"device", "me"}, {"seen", stamp(own_seen)}}, Value{{"device", "d3"}, {"seen", stamp(other_seen)}}};
    };
    EXPECT_TRUE(claim_binds_now(*relay, "m1", claim, listed(0, 0), kNow, mono));
    EXPECT_TRUE(claim_binds_now(*relay, "m3", Value{{"device", "d3"}, {"at", stamp(-1'000)}}, listed(0, 0), kNow, mono));
    constexpr std::int64_t kBack = 300'000;
    for (std::int64_t s = 10; s <= 70; s += 10) {
        auto const now = kNow - kBack + s * 1'000;
        auto const at = mono + std::chrono::seconds(s);
        EXPECT_TRUE(claim_binds_now(*relay, "m1", claim, listed(now - kNow, now - kNow), now, at)) << s;
    }
    auto const now = kNow - kBack + 75'000;
    EXPECT_FALSE(claim_binds_now(*relay, "m1", claim, listed(now - kNow, now - kNow), now, mono + 75s));
    // "d3", whose clock was set back as well, writes earlier "seen"s: its claim still binds.
    EXPECT_TRUE(claim_binds_now(*relay, "m3", Value{{"device", "d3"}, {"at", stamp(-1'000)}}, listed(now - kNow, now - kNow),
                                now, mono + 75s));
}

TEST(RelayLapse, APinHoldsByTheNewestStampReadAndLapsesOnceItStoodStill) {
    auto relay = relay_new("me", "box", "u1", "en", nullptr, nullptr);
    Value const pinned{{"kind", "acp"}, {"device", "d2"}};
    auto const mono = Clock::now();
    // Read fresh from the workspace, then from an older copy the thread kept: the newer one counts.
    EXPECT_TRUE(pin_holds_now(*relay, "t1", pinned, Value(stamp(-1'000)), kNow, mono));
    EXPECT_TRUE(pin_holds_now(*relay, "t1", pinned, Value(stamp(-300'000)), kNow, mono + 74s));
    EXPECT_FALSE(pin_holds_now(*relay, "t1", pinned, Value(stamp(-300'000)), kNow + 75'000, mono + 75s));
    // A stamp that moves again holds it again; one read as in the future lapses all the same.
    EXPECT_TRUE(pin_holds_now(*relay, "t1", pinned, Value(stamp(200'000)), kNow + 76'000, mono + 76s));
    EXPECT_FALSE(pin_holds_now(*relay, "t1", pinned, Value(stamp(200'000)), kNow + 151'000, mono + 151s));
    // The same thread pinned to another computer is another pin.
    EXPECT_TRUE(pin_holds_now(*relay, "t1", Value{{"kind", "acp"}, {"device", "d3"}}, Value(stamp(200'000)), kNow + 151'000,
                              mono + 151s));
    EXPECT_FALSE(pin_holds_now(*relay, "t2", Value{{"kind", "acp"}, {"device", "me"}}, Value(stamp(0)), kNow, mono));
}

}  // namespace PALVENOR_TEST_UNIT
