// ctest-label: home
#include "helper/src/home/held.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process in a group of its own that sleeps until it is killed.
platform::Child sleeper() {
    platform::ProcessOptions options;
    options.argv = {"sleep", "600"};
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Null;
    return platform::spawn(options).value();
}

platform::ProcessMark mark_of(platform::Child const& child) { return platform::process_mark(child.pid()).value(); }

// The mark of a process that has ended.
platform::ProcessMark gone_mark() {
    auto child = sleeper();
    auto mark = mark_of(child);
    child.kill_and_reap();
    return mark;
}

HeldRecord sample(platform::ProcessMark const& owner) {
    return HeldRecord{.owner = owner,
                      .jobs = {HeldEntry{.id = "a-1", .groups = {{.pid = 4321, .started = 99, .boot = owner.boot}}},
                               HeldEntry{.id = "a-2", .result = HeldResult{.done = true, .outputs = {{"n", 1}}}},
                               HeldEntry{.id = "a-3", .result = HeldResult{.done = false, .error = "It broke"}}}};
}

TEST(HeldFile, ItsTextReadsBackAndEveryCutOrDamageIsAnErrorThatSaysWhere) {
    auto const record = sample({.pid = 1234, .started = 5678, .boot = "b00t"});
    auto const text = held_text(record);
    EXPECT_EQ(read_held_text(text), record);
    for (std::size_t n = 0; n < text.size(); ++n) {
        auto const cut = read_held_text(text.substr(0, n));
        ASSERT_FALSE(cut) << "a cut at byte " << n << " read as whole";
        EXPECT_NE(cut.error().text.find(" at line "), std::string::npos) << n << ": " << cut.error().text;
    }
    struct Case {
        char const* name;
        std::string text;
        std::string error;
    };
    Case const cases[] = {
        {"a status of neither kind",
         R"({"pid": 1, "started": 2, "boot": "b", "jobs": [{"id": "j", "result": {"status": "lost"}}]})",
         R"(invalid value: "lost", expected "done" or "failed")"},
        {"a process id in words", R"({"pid": "one", "started": 2, "boot": "b", "jobs": []})",
         "invalid type: string \"one\", expected u32 at line 1 column 13"},
        {"no jobs", R"({"pid": 1, "started": 2, "boot": "b"})", "missing field `jobs` at line 1 column 37"},
        {"not UTF-8", "{\"pid\": 1, \"started\": 2, \"boot\": \"\xff\", \"jobs\": []}", "stream did not contain valid UTF-8"},
    };
    for (auto const& c : cases) {
        auto const read = read_held_text(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().text, c.error) << c.name;
    }
}

TEST(HeldFile, KeepsWhatTheRunHoldsAndGoesWhenNothingIsHeld) {
    test::TempDir tmp;
    auto const folder = tmp.path() / "ws";
    HeldFile file(folder);
    auto const path = held_path(folder, ::getpid());
    EXPECT_EQ(file.path(), path);
    fs::create_directories(folder);
    file.hold("unpaired");
    EXPECT_FALSE(fs::exists(path)) << "a folder without config.json is not written into";
    file.drop("unpaired");

    test::write_text(folder / "config.json", "{}");
    file.hold("j1");
    file.hold("j2");
    // Groups are written as of the boot of the run that holds them.
    auto const leader = platform::ProcessMark{.pid = 77, .started = 8, .boot = platform::process_mark(::getpid())->boot};
    file.add_group("j1", leader);
    auto on_disk = [&] { return read_held_text(test::read_text(path)).value().jobs; };
    EXPECT_EQ(on_disk(), (std::vector<HeldEntry>{{.id = "j1", .groups = {leader}}, {.id = "j2"}}));
    file.set_result("j1", HeldResult{.done = true, .outputs = {{"ok", true}}});
    file.set_result("gone", HeldResult{.done = false, .error = "x"});
    EXPECT_EQ(on_disk(), (std::vector<HeldEntry>{{.id = "j1", .result = HeldResult{.done = true, .outputs = {{"ok", true}}}},
                                                 {.id = "j2"}}));
    EXPECT_TRUE(file.take_left().empty()) << "jobs its workers report are not left";
    file.let_go("j1");
    auto const left = file.take_left();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "j1");
    EXPECT_TRUE(file.take_left().empty()) << "a job left is taken up once";
    file.drop("j1");
    file.drop("j2");
    EXPECT_FALSE(fs::exists(path));
}

TEST(HeldFile, ANewRunEndsTheGroupsOfRunsThatAreGoneAndTakesOverTheirJobs) {
    test::TempDir tmp;
    auto const folder = tmp.path() / "ws";
    test::write_text(folder / "config.json", "{}");
    auto left_running = sleeper();
    auto reused = sleeper();     // a process that got an id once recorded for another one
    auto live_owner = sleeper();  // stands for a run that still goes on
    auto const dead = gone_mark();
    auto reused_mark = mark_of(reused);
    reused_mark.started += 1;

    HeldRecord gone_run{.owner = dead,
                        .jobs = {HeldEntry{.id = "j1", .groups = {mark_of(left_running), reused_mark}},
                                 HeldEntry{.id = "j2", .result = HeldResult{.done = true, .outputs = {{"n", 2}}}}}};
    test::write_text(held_path(folder, dead.pid), held_text(gone_run));
    HeldRecord going_on{.owner = mark_of(live_owner), .jobs = {HeldEntry{.id = "j3"}}};
    test::write_text(held_path(folder, live_owner.pid()), held_text(going_on));
    auto const damaged = held_path(folder, 999999);
    test::write_text(damaged, "{\"pid\": 9");

    HeldFile into(folder);
    auto const found = take_earlier_runs(into);
    EXPECT_EQ(found.groups_ended, 1u);
    EXPECT_TRUE(test::process_ended(left_running.pid(), 20s)) << "the group a gone run left running was not ended";
    EXPECT_FALSE(test::process_gone(reused.pid())) << "a process that only reuses a recorded id was killed";
    EXPECT_FALSE(test::process_gone(live_owner.pid()));
    std::vector<HeldEntry> const taken{{.id = "j1"}, {.id = "j2", .result = HeldResult{.done = true, .outputs = {{"n", 2}}}}};
    EXPECT_EQ(found.jobs, taken);
    ASSERT_EQ(found.unreadable.size(), 1u);
    EXPECT_EQ(found.unreadable[0], damaged.string() + ": EOF while parsing an object at line 1 column 9");

    // The gone run's jobs now wait in this process's file; its file and the damaged one went; the file
    // of the run that goes on stays as it was.
    EXPECT_EQ(read_held_text(test::read_text(into.path())).value().jobs, taken);
    EXPECT_FALSE(fs::exists(held_path(folder, dead.pid)));
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_EQ(read_held_text(test::read_text(held_path(folder, live_owner.pid()))), going_on);
    EXPECT_EQ(into.take_left(), taken);
    EXPECT_TRUE(take_earlier_runs(into).jobs.empty()) << "jobs are taken over once";
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::helper
