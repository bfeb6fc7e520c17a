// ctest-label: relay agent
#include "helper/agent-host/src/presence.h"

#include <gtest/gtest.h>

#include "agent/host/jobs_fixture.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/setup/brand_models.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Builds the four tables that brand_state reads, with one brand in each. A nullptr argument still
// creates the brand's key, holding a JSON null, so a table that is absent altogether needs a
// separate step in the test.
Value overview_of(std::string_view brand, Value cli, Value auth, Value rt, Value link) {
    Value o = Value::object();
    o["clis"][std::string(brand)] = cli;
    o["vendor_auth"][std::string(brand)] = auth;
    o["brands"][std::string(brand)] = rt;
    o["linked"][std::string(brand)] = link;
    return o;
}

TEST(DesktopPresence, BrandStates) {
    struct Case {
        char const* brand;
        Value cli, auth, rt, link;
        char const* state;
    };
    // The rows pin down which answer wins. A true sign-in gives "connected" even without the CLI,
    // while a CLI with no sign-in answer is merely "detected". A false runtime gives
    // "needs_runtime" for codex but "missing" for cursor, grok and antigravity. A link must be the
    // JSON false to give "unlinked"; the text "no" leaves the brand connected.
    Case const cases[] = {
        {"claude", false, nullptr, nullptr, nullptr, "missing"},
        {"claude", false, true, nullptr, nullptr, "connected"},
        {"claude", true, false, nullptr, nullptr, "needs_auth"},
        {"claude", true, nullptr, nullptr, nullptr, "detected"},
        {"codex", true, true, false, nullptr, "needs_runtime"},
        {"cursor", true, true, false, nullptr, "missing"},
        {"grok", true, true, false, nullptr, "missing"},
        {"antigravity", true, true, false, nullptr, "missing"},
        {"claude", true, true, true, false, "unlinked"},
        {"claude", true, true, true, "no", "connected"},
        {"claude", 1, 1, true, true, "detected"},  // only the JSON booleans count
    };
    for (auto const& c : cases)
        EXPECT_EQ(brand_state(overview_of(c.brand, c.cli, c.auth, c.rt, c.link), c.brand), c.state) << c.brand;
    // An overview with no "linked" table must behave like one whose link is null, so the key is
    // erased instead of being set to null.
    Value no_linked = overview_of("claude", true, true, true, nullptr);
    no_linked.erase("linked");
    EXPECT_EQ(brand_state(no_linked, "claude"), "connected");
}

// Feeds one entry with oversized, empty and wrongly typed values, then checks the kept keys, their
// order and the limits. A second call checks the opposite defaults.
TEST(DesktopPresence, TheEntryFieldByField) {
    Value overview = Value::object();
    // The number 5 is no account text, so codex is expected as "". Brands without an account are
    // also written as "", which gives the accounts object the same five keys whatever the overview
    // holds.
    overview["accounts"] = {{"claude", "me@example.com"}, {"codex", 5}};
    // The flags go through a truth test, not a type check: 1, "yes" and even an empty array become
    // true, while 0 becomes false.
    overview["away"] = {{"autostart", 1}, {"keeps_running", "yes"}, {"keep_awake", Value::array()}, {"holding", 0}};
    Value models = Value::object();
    Value many = Value::array();
    // 45 models against a limit of 40: m0 to m39 stay and the last five are cut.
    for (int i = 0; i < 45; ++i) many.push_back(fmt::format("m{}", i));
    models["codex"] = many;
    // An empty model list must leave the brand out of the entry instead of publishing an empty
    // array.
    models["grok"] = Value::array();
    models["claude"] = Value::array({"sonnet"});
    Value modes = Value::object();
    Value list = Value::array();
    // Thirteen modes, one more than the 12 that are kept. The first three are then damaged in
    // different ways, and x3 stays whole as the control.
    for (int i = 0; i < 13; ++i) list.push_back(Value{{"id", fmt::format("x{}", i)}, {"name", "N"}, {"description", "d"}});
    list[0]["name"] = 5;
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += "\xc3\xa9";  // two bytes, one code point
    // 250 code points take 500 bytes. Cutting at 200 code points leaves 400 bytes, which tells
    // this limit apart from one of 200 bytes that would leave 100 characters.
    list[1]["description"] = long_text;
    list[2].erase("id");
    modes["other"] = {{"modes", list}, {"mode_current", "x1"}};
    modes["claude"] = {{"modes", Value::array({Value{{"id", "default"}, {"name", "Manual"}, {"description", "ask"}}})},
                       {"mode_current", "default"}};
    modes["codex"] = {{"modes", Value::array()}, {"mode_current", ""}};

    // The empty machine and app names are both expected to become "desktop". The empty helper id
    // adds no "helper" key, as the key list shows.
    Value entry = build_desktop_presence("", "c-1", "", "", 1'700'000'000'123, overview, models, modes);
    std::vector<std::string> keys;
    for (auto const& [k, v] : entry.items()) keys.push_back(k);
    // The comparison is on a vector, so the order of the keys counts as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"machine", "device", "app", "can", "seen", "brands", "accounts", "models",
                                              "perm_modes", "away"}));
    EXPECT_EQ(entry["machine"], "desktop");
    EXPECT_EQ(entry["app"], "desktop");
    EXPECT_EQ(entry["can"], Value::array({"fresh"}));
    EXPECT_EQ(entry["seen"], "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(json::write_compact(entry["accounts"]),
              R"({"claude":"me@example.com","codex":"","antigravity":"","cursor":"","grok":""})");
    EXPECT_EQ(entry["brands"].size(), 5u);
    EXPECT_EQ(entry["models"]["codex"].size(), 40u);
    EXPECT_EQ(entry["models"]["codex"][39], "m39");
    EXPECT_FALSE(entry["models"].contains("grok"));
    EXPECT_EQ(entry["models"]["claude"], Value::array({"sonnet"}));
    auto const& other = entry["perm_modes"]["other"];
    EXPECT_EQ(other["modes"].size(), 12u);
    EXPECT_EQ(other["mode_current"], "x1");
    EXPECT_EQ(other["modes"][0]["name"], "");
    EXPECT_EQ(other["modes"][1]["description"].get<std::string>().size(), 400u) << "200 code points";
    EXPECT_EQ(other["modes"][2]["id"], nullptr);
    EXPECT_EQ(json::write_compact(other["modes"][3]), R"({"id":"x3","name":"N","description":"d"})");
    // The same three fields went in as for "other", whose modes keep the description; for claude
    // it is dropped.
    EXPECT_EQ(json::write_compact(entry["perm_modes"]["claude"]["modes"][0]), R"({"id":"default","name":"Manual"})")
        << "a brand with mode surfaces publishes no descriptions";
    EXPECT_FALSE(entry["perm_modes"].contains("codex"));
    EXPECT_EQ(json::write_compact(entry["away"]),
              R"({"autostart":true,"keeps_running":true,"keep_awake":true,"holding":false})");

    // An empty device id stays in the entry as "", unlike an empty machine name, which gets a
    // default. An overview without "away" leaves that key out.
    Value with_helper = build_desktop_presence("Laptop", "", "helper", "h-1", 0, Value::object(), Value::object(),
                                               Value::object());
    EXPECT_EQ(with_helper["machine"], "Laptop");
    EXPECT_EQ(with_helper["device"], "");
    EXPECT_EQ(with_helper["helper"], "h-1");
    EXPECT_FALSE(with_helper.contains("away"));
}

// Runs two replies over the same tables, so the second one also shows that earlier contents are
// replaced only where a session brings a list that is not empty.
TEST(BrandModels, SessionsUpdateTheTables) {
    ModelsTable models{{"claude", {"old"}}};
    Value modes = {{"claude", {{"modes", Value::array({Value{{"id", "a"}}})}, {"mode_current", "a"}}}};
    // The first session names no brand and takes the overview's "codex"; the second names claude
    // itself and brings empty lists.
    Value overview = {
        {"brand", "codex"},
        {"sessions", Value::array({
                         Value{{"models", {{"availableModels", Value::array({Value{{"modelId", "gpt"}}})}}},
                               {"modes", {{"availableModes", Value::array({Value{{"id", "ro"}}})}}}},
                         Value{{"brand", "claude"},
                               {"models", {{"availableModels", Value::array()}}},
                               {"modes", {{"availableModes", Value::array()}, {"currentModeId", "z"}}}},
                     })}};
    sessions_reply(overview, models, modes);
    EXPECT_EQ(models["codex"], std::vector<std::string>{"gpt"});
    EXPECT_EQ(models["claude"], std::vector<std::string>{"old"}) << "an empty list leaves the brand's list";
    // The session gave no currentModeId, so the current mode is recorded as an empty text.
    EXPECT_EQ(json::write_compact(modes["codex"]), R"({"modes":[{"id":"ro"}],"mode_current":""})");
    // The session's current mode "z" is ignored along with its empty list. Storing it would leave
    // a current mode that is not among the stored modes.
    EXPECT_EQ(modes["claude"]["mode_current"], "a") << "an empty modes array leaves the record";
    Value bare = {{"sessions", Value::array({Value{{"models", {{"availableModels", Value::array({Value{{"modelId", "m1"}}})}}}}})}};
    sessions_reply(bare, models, modes);
    EXPECT_EQ(models["claude"], std::vector<std::string>{"m1"}) << "no brand at all: claude";
    EXPECT_EQ(first_non_empty({}), "");
    EXPECT_EQ(first_non_empty({"", ""}), "");
    EXPECT_EQ(first_non_empty({"", "b", "c"}), "b");
}

// A fixed wall time in milliseconds, so that ages at the exact limits do not depend on when the
// test runs.
std::int64_t const kNow = 1'800'000'000'000;

// The padding is plain ASCII, so one more character adds exactly one byte to the JSON. The size
// calculation in the merge test depends on that. The "pad" key is present even when the padding is
// empty.
Value seen_entry(std::int64_t ms, std::size_t pad = 0) {
    return Value{{"seen", iso_timestamp_ms(ms)}, {"pad", std::string(pad, 'p')}};
}

// Checks the age limit first and the size limit second, since both remove entries but by different
// rules.
TEST(PresenceMerge, OldEntriesGoAndTheFieldStaysSmall) {
    Value stored = Value::object();
    // Exactly one day old, 86,400,000 ms, is still kept; one millisecond more is dropped.
    stored["day"] = seen_entry(kNow - 86'400'000);
    stored["older"] = seen_entry(kNow - 86'400'001);
    stored["c-here"] = seen_entry(kNow - 5000);
    // Entries with no time, or with one that is not a timestamp, are dropped as if too old. A time
    // ahead of now is kept, so a computer with a fast clock does not vanish.
    stored["never"] = Value{{"machine", "x"}};
    stored["bad"] = Value{{"seen", "yesterday"}};
    stored["future"] = seen_entry(kNow + 60'000);
    Value const mine = seen_entry(kNow);
    Value merged = merge_device_presence(stored, "c-here", mine, kNow);
    std::vector<std::string> keys;
    for (auto const& [k, v] : merged.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"day", "c-here", "future"}));
    EXPECT_EQ(merged["c-here"], mine);
    // A stored field that is not an object counts as empty, and the save starts again with this
    // device alone.
    EXPECT_EQ(merge_device_presence(Value("not an object"), "c-here", mine, kNow), (Value{{"c-here", mine}}));

    // 7,900 bytes with two other devices: the older goes first, and that is enough.
    Value big = Value::object();
    big["newer"] = seen_entry(kNow - 1000, 3000);
    big["oldest"] = seen_entry(kNow - 9000, 3000);
    big["c-here"] = seen_entry(kNow - 2000);
    // Measures the merged field with a limit far too high to remove entries, which gives the size
    // before trimming.
    auto unlimited_size = [&](std::size_t pad) {
        return json::write_compact(merge_device_presence(big, "c-here", seen_entry(kNow, pad), kNow, {.max_bytes = 1'000'000}))
            .size();
    };
    // Finds the padding that makes the field exactly 7,900 bytes. With padding 100 it measures
    // 6,262 bytes, so 1,638 more are needed and the padding becomes 1,738. The subtraction is
    // unsigned and needs the first measurement to be at most 7,900.
    std::size_t const pad = 100 + (7900 - unlimited_size(100));
    ASSERT_EQ(unlimited_size(pad), 7900u);
    Value const mine_big = seen_entry(kNow, pad);
    merged = merge_device_presence(big, "c-here", mine_big, kNow);
    // Removing "oldest" frees 3,053 bytes and one comma, leaving 4,846, so "newer" has no reason
    // to go.
    EXPECT_LE(json::write_compact(merged).size(), 7800u);
    keys.clear();
    for (auto const& [k, v] : merged.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"newer", "c-here"})) << "the last entry took the removed one's place";
    // This device's entry stays even when it alone is too large.
    merged = merge_device_presence(big, "c-here", seen_entry(kNow, 9000), kNow);
    // With 9,000 bytes of padding the limit cannot be met, so both other devices are removed
    // before the trimming ends.
    EXPECT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged.contains("c-here"));
}

// Holds the times behind shared pointers, so a publisher that was given the clocks earlier sees
// later changes made by the test.
struct FakeClocks {
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
    std::shared_ptr<std::int64_t> wall = std::make_shared<std::int64_t>(kNow);
    // The lambdas capture copies of the pointers and not this object, so they stay valid if they
    // outlive it.
    PresenceClocks clocks() const {
        auto n = now;
        auto w = wall;
        return {.monotonic = [n] { return *n; }, .wall_ms = [w] { return *w; }};
    }
    // Moves the monotonic clock alone; the wall clock stays at kNow. Tests that publish at later
    // times pass their own millisecond value along.
    void advance(Clock::duration d) { *now += d; }
};

// Adds a preferences record with a known id, adjustable clocks and helpers that read back what was
// saved. The second user's record is there so that a lookup has to pick the right one.
struct PresenceBench : test::JobsBench {
    FakeClocks clocks;
    std::string prefs_id;
    PresenceBench() {
        prefs_id = api.put("preferences", Value{{"user", "user-1"}, {"desktop_presence", Value::object()}})["id"];
        api.put("preferences", Value{{"user", "user-2"}, {"desktop_presence", Value::object()}});
    }
    // Each call creates a separate publisher over the same client and clocks, so two calls stand
    // for two computers sharing one record.
    std::shared_ptr<PresencePublisher> publisher(std::string device) {
        return presence_publisher_new(pb_presence_source(client), std::move(device), "Laptop", "helper", "",
                                      PresenceLimits{}, clocks.clocks());
    }
    // The overview and modes stay empty, so for one device two entries differ in "seen" and the
    // models alone. Tests use the models to make a change that counts.
    Value entry(std::string const& device, std::int64_t now_ms, Value models = Value::object()) {
        return build_desktop_presence("Laptop", device, "helper", "", now_ms, Value::object(), models, Value::object());
    }
    // Reads the fake's records directly, without a request that would show up in the request log.
    // The answer is null if user-1 has no record.
    Value stored() const {
        for (auto const& r : api.records("preferences"))
            if (r["user"] == "user-1") return r["desktop_presence"];
        return nullptr;
    }
    // Counts logged PATCH requests, including ones that were answered with an error.
    std::size_t saves() const { return api.log_of("PATCH", "/api/collections/preferences/records/").size(); }
};

// One publisher is ticked through a fixed timeline. The returned flag says whether a follow-up is
// due, and the count of saves says whether the tick wrote, so the two are checked apart.
TEST(PresencePublisher, SkipsUnchangedEntriesAndSpacesFollowUps) {
    PresenceBench b;
    auto p = b.publisher("c-here");
    std::int64_t now = kNow;
    // Advances the monotonic clock and the entry's time by the same step, so the intervals and the
    // published "seen" agree.
    auto tick = [&](Clock::duration step, Value models = Value::object()) {
        b.clocks.advance(step);
        now += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
        return b.run(publish_desktop_presence(*p, b.entry("c-here", now, std::move(models)), now));
    };
    EXPECT_TRUE(tick(0s)) << "the first save is followed up";
    EXPECT_EQ(b.saves(), 1u);
    auto const list = b.api.log_of("GET", "/api/collections/preferences/records");
    // The read is limited to one record of this user and to the two fields it needs.
    EXPECT_EQ(list.at(0).query, "page=1&perPage=1&skipTotal=1&filter=user%20%3D%20%27user-1%27&fields=id%2Cdesktop_presence");
    auto const patch = b.api.log_of("PATCH", "/api/collections/preferences/records/" + b.prefs_id);
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_TRUE(patch[0].body.starts_with(R"({"desktop_presence":{"c-here":{"machine":"Laptop")")) << patch[0].body;

    EXPECT_FALSE(tick(10s));
    EXPECT_FALSE(tick(10s));
    EXPECT_EQ(b.saves(), 1u) << "unchanged within 30 s";
    // This tick is at 29.999 s after the first save and the next at exactly 30 s, so the pair
    // fixes the limit to the millisecond.
    EXPECT_FALSE(tick(9999ms));
    EXPECT_EQ(b.saves(), 1u);
    EXPECT_FALSE(tick(1ms)) << "30 s after the attempt: written, but 30 s is no follow-up";
    EXPECT_EQ(b.saves(), 2u);
    // The models changed 10 s after the last save, so the 30 s wait for unchanged entries does not
    // apply.
    EXPECT_FALSE(tick(10s, Value{{"codex", Value::array({"gpt"})}}));
    EXPECT_EQ(b.saves(), 3u) << "a change goes on the next tick";
    Value const gpt{{"codex", Value::array({"gpt"})}};
    // The same models as in the last save, 20 s later: unchanged again, so nothing is written.
    EXPECT_FALSE(tick(20s, gpt));
    EXPECT_EQ(b.saves(), 3u);
    // A follow-up needs more than 60 s since the previous save: exactly 60 s is not enough.
    EXPECT_FALSE(tick(40s, gpt));
    EXPECT_EQ(b.saves(), 4u);
    // Written 60.001 s after the previous save, one millisecond past the limit, so this one asks
    // for a follow-up.
    EXPECT_TRUE(tick(60s + 1ms, gpt));
    EXPECT_EQ(b.saves(), 5u);

    // A failed save: the next tick publishes again whatever the signature.
    b.api.script("PATCH", "/api/collections/preferences/records/" + b.prefs_id, {.status = 500, .body = "{}"});
    // 30 s have passed, so a save is due, but the scripted 500 refuses it. The attempt still
    // counts as the sixth PATCH.
    EXPECT_FALSE(tick(30s, gpt));
    EXPECT_EQ(b.saves(), 6u);
    // Only 10 s later with the same models, which would be skipped after a successful save. The
    // seventh PATCH shows that the failure was remembered.
    EXPECT_FALSE(tick(10s, gpt));
    EXPECT_EQ(b.saves(), 7u);
    EXPECT_EQ(b.stored()["c-here"]["seen"], iso_timestamp_ms(now));
}

TEST(PresencePublisher, ALostEntryIsWrittenAgainOnTheNextTick) {
    PresenceBench b;
    auto p = b.publisher("c-here");
    EXPECT_TRUE(b.run(publish_desktop_presence(*p, b.entry("c-here", kNow), kNow)));
    // Another computer's save dropped our entry meanwhile.
    b.run(pb_update(*b.client, "preferences", b.prefs_id, Value{{"desktop_presence", {{"c-other", seen_entry(kNow)}}}}))
        .value();
    // 10 s is too short for an unchanged entry to be written again on age alone, so the entry's
    // return must come from noticing that it is gone.
    b.clocks.advance(10s);
    (void)b.run(publish_desktop_presence(*p, b.entry("c-here", kNow + 10'000), kNow + 10'000));
    auto stored = b.stored();
    EXPECT_TRUE(stored.contains("c-here"));
    // Putting the lost entry back must merge with the field as it is now, keeping the other
    // computer's entry.
    EXPECT_TRUE(stored.contains("c-other"));
}

// The field is read, merged and written back whole, so two overlapping saves can drop each other's
// news. The test forces that overlap and then checks that later ticks repair it.
TEST(PresencePublisher, TwoComputersInterleavedKeepBothEntries) {
    PresenceBench b;
    auto here = b.publisher("c-here");
    auto there = b.publisher("c-there");
    std::string const prefs = "/api/collections/preferences/records/" + b.prefs_id;
    EXPECT_TRUE(b.run(publish_desktop_presence(*there, b.entry("c-there", kNow), kNow)));

    // Here loads, then its save waits at the fake while there changes and saves: here's save then
    // drops there's newer entry.
    b.api.gate("PATCH", prefs);
    // The first publish runs on its own context and thread, because it has to stay blocked at the
    // gate while the bench runs the other computer's publish.
    asio::io_context second;
    bool here_done = false;
    asio::co_spawn(second, publish_desktop_presence(*here, b.entry("c-here", kNow + 1000), kNow + 1000),
                   [&](std::exception_ptr, bool) { here_done = true; });
    std::thread runner([&] { second.run(); });
    // Being at the gate means the first computer has already built its PATCH from the old field.
    // Going on earlier would leave the order of the two saves to chance.
    ASSERT_TRUE(b.api.wait_until([](fakes::RecordsApi const& api) { return api.at_gate(); }, 20'000ms));
    // The models differ from the first save, so this entry is written at once and not skipped as
    // unchanged.
    Value changed = b.entry("c-there", kNow + 2000, Value{{"codex", Value::array({"gpt"})}});
    EXPECT_FALSE(b.run(publish_desktop_presence(*there, changed, kNow + 2000)));
    EXPECT_EQ(b.stored()["c-there"]["seen"], iso_timestamp_ms(kNow + 2000));
    b.api.open_gate();
    // The join must come before here_done is read, since the callback sets that flag on the runner
    // thread.
    runner.join();
    ASSERT_TRUE(here_done);
    EXPECT_EQ(b.stored()["c-there"]["seen"], iso_timestamp_ms(kNow)) << "there's newer entry was lost";

    // One period later both tick with nothing changed, and both entries are back.
    b.clocks.advance(10s);
    (void)b.run(publish_desktop_presence(*here, b.entry("c-here", kNow + 11'000), kNow + 11'000));
    (void)b.run(publish_desktop_presence(*there, b.entry("c-there", kNow + 12'000, Value{{"codex", Value::array({"gpt"})}}),
                                         kNow + 12'000));
    auto stored = b.stored();
    // Still the time of the gated save: this entry was present and unchanged, so its tick wrote
    // nothing. The other computer found an older entry than the one it had saved and wrote again.
    EXPECT_EQ(stored["c-here"]["seen"], iso_timestamp_ms(kNow + 1000));
    EXPECT_EQ(stored["c-there"]["seen"], iso_timestamp_ms(kNow + 12'000));
}

// Covers the age limit, the order of the answer and the cache, using the wall clock fixed at kNow
// and the monotonic clock for the cache.
TEST(PresencePublisher, LiveDevicesSeenWithin90Seconds) {
    PresenceBench b;
    Value field = Value::object();
    field["edge"] = seen_entry(kNow - 90'000);
    field["late"] = seen_entry(kNow - 90'001);
    // The stored "key" is wrong on purpose: the answer must carry the name under which the entry
    // is stored.
    field["newest"] = Value{{"seen", iso_timestamp_ms(kNow - 10)}, {"key", "stale"}};
    field["none"] = Value{{"machine", "m"}};
    b.run(pb_update(*b.client, "preferences", b.prefs_id, Value{{"desktop_presence", field}})).value();
    auto p = b.publisher("c-here");
    auto live = b.run(live_devices(*p));
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(json::write_compact(live[0]), fmt::format(R"({{"seen":"{}","key":"newest"}})", iso_timestamp_ms(kNow - 10)));
    // The newest device comes first although "edge" was stored before it. Exactly 90,000 ms still
    // counts as live, and 90,001 does not.
    EXPECT_EQ(live[1]["key"], "edge");
    // The stored "seen" and "pad" plus the added "key".
    EXPECT_EQ(live[1].size(), 3u);

    // Read again within 10 s from the cache; after that from the workspace, or the old copy on failure.
    auto reads = [&] { return b.api.log_of("GET", "/api/collections/preferences/records").size(); };
    b.clocks.advance(9999ms);
    (void)b.run(live_devices(*p));
    EXPECT_EQ(reads(), 1u);
    b.clocks.advance(1ms);
    b.api.script("GET", "/api/collections/preferences/records", {.status = 500, .body = "{}"});
    // The cache has reached 10 s, so a second read is made and fails. Both devices still come
    // back, from the old copy.
    EXPECT_EQ(b.run(live_devices(*p)).size(), 2u);
    EXPECT_EQ(reads(), 2u);
}

}  // namespace
}  // namespace palvenor::agent
