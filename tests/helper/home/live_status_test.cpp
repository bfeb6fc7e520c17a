// ctest-label: link
#include "helper/src/home/live_status.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Status record(std::string state, std::uint64_t updated, std::uint32_t pid = 1) {
    Status s;
    s.state = std::move(state);
    s.workspace = "https://team.example.com";
    s.updated = updated;
    s.pid = pid;
    return s;
}

TEST(LiveStatusLiveness, DependsOnStateAndAge) {
    std::uint64_t const now = 1'000'000;
    struct Case {
        char const* state;
        std::optional<std::uint64_t> now;
        std::uint64_t updated;
        bool live;
    };
    Case const cases[] = {
        {"online", now, now - 45, true},   {"online", now, now - 46, false}, {"starting", now, now, true},
        {"offline", now, now - 10, true},  {"stopped", now, now, false},     {"removed", now, now, false},
        {"Online", now, now, false},       {"online", now, now + 500, true}, {"online", std::nullopt, 0, true},
        {"stopped", std::nullopt, 0, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(status_is_live_at(record(c.state, c.updated), c.now), c.live) << c.state << " " << c.updated;
}

class LiveStatusFile : public ::testing::Test {
protected:
    std::shared_ptr<LiveStatus> begin(std::shared_ptr<std::atomic<bool> const> stop = nullptr,
                                      std::chrono::milliseconds heartbeat = 150ms, fs::path const& where = {},
                                      std::weak_ptr<platform::FileLock const> runner_lock = {}) {
        Status first;
        first.state = "starting";
        first.workspace = "https://team.example.com";
        return status_begin(where.empty() ? folder : where, first, stop, LiveStatusTimings{.heartbeat = heartbeat},
                            std::move(runner_lock));
    }
    std::uint64_t updated() { return test::status_json(folder)["updated"].get<std::uint64_t>(); }
    fs::file_time_type written(fs::path const& where = {}) {
        return fs::last_write_time((where.empty() ? folder : where) / "status.json");
    }

    test::TempDir tmp;
    fs::path folder = tmp.path() / "workspaces" / "team.example.com";
};

TEST_F(LiveStatusFile, PublishesEveryChangeAndBeatsOnlyWhenDue) {
    auto live = begin();
    auto s = test::status_json(folder);
    EXPECT_EQ(s["state"], "starting");
    EXPECT_EQ(s["version"], "0.2.27");
    EXPECT_EQ(s["pid"], static_cast<unsigned>(::getpid()));

    // A beat that is not due writes nothing (a long period, so that a slow machine cannot make it due);
    // one that is due writes.
    auto const other = tmp.path() / "workspaces" / "other.example.com";
    auto const idle = begin(nullptr, 1h, other);
    auto const idle_first = written(other);
    status_heartbeat(*idle);
    EXPECT_EQ(written(other), idle_first);
    auto const first = written();
    EXPECT_TRUE(test::eventually([&] {
        status_heartbeat(*live);
        return written() != first;
    }));

    status_set_identity(*live, json::Value{{"name", 12}, {"mode", "shared"}});
    s = test::status_json(folder);
    EXPECT_EQ(s["name"], "");
    EXPECT_EQ(s["mode"], "shared");
    set_state(*live, "offline", "could not reach the workspace: refused");
    EXPECT_EQ(test::status_json(folder)["message"], "could not reach the workspace: refused");
}

TEST_F(LiveStatusFile, KeepsRecentJobsNewestFirst) {
    auto live = begin();
    for (int i = 1; i <= 21; ++i) status_job_started(*live, "j" + std::to_string(i), "T", "Ada");
    auto jobs = test::status_json(folder)["jobs"];
    ASSERT_EQ(jobs.size(), 20u);
    EXPECT_EQ(jobs[0]["id"], "j21");
    EXPECT_EQ(jobs[19]["id"], "j2");

    status_job_started(*live, "j21", "again", "Bo");
    status_job_finished(*live, "j21", std::string_view("it broke"));
    status_job_finished(*live, "j1", std::nullopt);   // gone from the list: nothing changes
    jobs = test::status_json(folder)["jobs"];
    EXPECT_EQ(jobs[0]["status"], "failed");
    EXPECT_EQ(jobs[0]["error"], "it broke");
    EXPECT_EQ(jobs[1]["status"], "running");
    EXPECT_FALSE(jobs[1].contains("error"));
}

TEST_F(LiveStatusFile, HoldsBackWhileStoppingOrOwnedByAnotherProcess) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto live = begin(stop);
    stop->store(true);
    set_state(*live, "online", "");
    std::this_thread::sleep_for(200ms);
    status_heartbeat(*live);
    EXPECT_EQ(test::status_state(folder), "starting");
    set_state(*live, "stopped", "");
    EXPECT_EQ(test::status_state(folder), "stopped");

    auto other = begin();
    // Well inside the 45 s, so that a second passing on a busy machine keeps it live (the edge itself
    // is tested on a fixed clock above).
    auto foreign = record("online", unix_now() - 40);
    foreign.name = "theirs";
    ASSERT_TRUE(write_status(folder, foreign));
    set_state(*other, "online", "");
    EXPECT_EQ(test::status_json(folder)["name"], "theirs");
    foreign.updated = unix_now() - 46;
    ASSERT_TRUE(write_status(folder, foreign));
    set_state(*other, "online", "");
    EXPECT_EQ(test::status_json(folder)["pid"], static_cast<unsigned>(::getpid()));
}

// A helper killed while it served the workspace leaves its live status and lets go of the workspace's
// runner lock: a status whose runner holds that lock writes over it; once the lock is let go, another
// process's live status holds back every write again.
TEST_F(LiveStatusFile, WritesOverAnotherProcesssLiveStatusOnlyWhileItsRunnerHoldsTheWorkspacesLock) {
    fs::create_directories(folder);
    auto foreign = record("online", unix_now());
    foreign.name = "killed";
    ASSERT_TRUE(write_status(folder, foreign));
    auto held = take_runner_lock(folder);
    ASSERT_TRUE(held) << held.error().text;
    auto live = begin(nullptr, 150ms, {}, *held);
    EXPECT_EQ(test::status_json(folder)["pid"], static_cast<unsigned>(::getpid()));
    EXPECT_EQ(test::status_state(folder), "starting");
    ASSERT_TRUE(write_status(folder, foreign));
    set_state(*live, "online", "");
    EXPECT_EQ(test::status_json(folder)["pid"], static_cast<unsigned>(::getpid()));

    held->reset();
    ASSERT_TRUE(write_status(folder, foreign));
    set_state(*live, "offline", "down");
    EXPECT_EQ(test::status_json(folder)["name"], "killed");
}

// A stopped runner's job that runs on past the start of the next runner of the folder: its end goes
// into the newer status, and the older one writes nothing more.
TEST_F(LiveStatusFile, ANewerStatusOfTheFolderTakesOverFromAnOlderOneStillHeld) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto older = begin(stop, 0ms);   // every beat due
    status_job_started(*older, "j1", "Long", "Ada");
    stop->store(true);
    set_state(*older, "stopped", "");

    auto newer = begin();
    EXPECT_EQ(test::status_json(folder)["jobs"][0]["status"], "running");   // the list goes on
    set_state(*newer, "online", "");
    status_job_finished(*older, "j1", std::nullopt);
    auto s = test::status_json(folder);
    EXPECT_EQ(s["state"], "online");
    EXPECT_EQ(s["jobs"][0]["status"], "done");
    status_job_started(*older, "j2", "Late", "Bo");
    EXPECT_EQ(test::status_json(folder)["jobs"][0]["id"], "j2");

    auto const text = test::read_text(folder / "status.json");
    set_state(*older, "stopped", "");
    change_status(*older);
    status_heartbeat(*older);
    EXPECT_EQ(test::read_text(folder / "status.json"), text);
    EXPECT_EQ(status_snapshot(*newer).jobs.size(), 2u);
}

TEST_F(LiveStatusFile, MarksOnlyItsOwnFilesStopped) {
    auto live = begin();
    test::write_text(folder / "config.json", "{}");  // a workspace folder of the home
    status_agents_state(*live, "held", "c0123");
    status_job_started(*live, "j1", "T", "Ada");
    auto before = test::status_json(folder);
    mark_stopped(folder);
    auto after = test::status_json(folder);
    EXPECT_EQ(after["state"], "stopped");
    after["state"] = before["state"];
    after["updated"] = before["updated"];
    EXPECT_EQ(after, before);
    EXPECT_EQ(before["agents"]["message"], "Another Palvenor Helper runs your agents on this computer.");

    auto foreign = record("online", unix_now(), 1);
    ASSERT_TRUE(write_status(folder, foreign));
    auto const text = test::read_text(folder / "status.json");
    mark_all_stopped(tmp.path());
    EXPECT_EQ(test::read_text(folder / "status.json"), text);

    // A folder whose pairing file unpairing removed is left to its removal.
    ASSERT_TRUE(write_status(folder, record("online", unix_now(), static_cast<std::uint32_t>(::getpid()))));
    fs::remove(folder / "config.json");
    auto const unpaired = test::read_text(folder / "status.json");
    mark_stopped(folder);
    EXPECT_EQ(test::read_text(folder / "status.json"), unpaired);
}

// The final mark holds for the home it was made in; a status of another home goes on.
TEST_F(LiveStatusFile, NothingOverwritesTheFinalStoppedMark) {
    auto live = begin();
    test::write_text(folder / "config.json", "{}");  // a workspace folder of the home
    test::TempDir other_home;
    auto const elsewhere = other_home.path() / "workspaces" / "team.example.com";
    auto other = begin(nullptr, 150ms, elsewhere);
    test::write_text(elsewhere / "config.json", "{}");
    mark_all_stopped(tmp.path());
    set_state(*live, "online", "");
    status_job_started(*live, "j1", "T", "Ada");
    EXPECT_EQ(test::status_json(folder)["state"], "stopped");
    set_state(*other, "online", "");
    EXPECT_EQ(test::status_json(elsewhere)["state"], "online");
}

}  // namespace
}  // namespace palvenor::helper
