// ctest-label: supervisor
#include "helper/src/agents/lock.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helper/src/agents/device.h"
#include "helper/src/home/registries.h"
#include "tests/helper/agents/forked.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Checks three things that processes or threads share: the per-workspace lock files that name the
// process running the agents, the device id stored in a home folder, and the in-memory registries
// of refresh requests, running work and agent handles. The lock tests put records in place with a
// pinned clock and read the files back, so a record's age and owner decide each outcome. The races
// fork real processes, because a record belongs to a process id. The registries live as long as
// the process, so their test sets its counts and handles back before it ends.
std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

// Pins the lock's clock to one value, so a record's age is plain subtraction from it. An empty
// value stands for a clock that can give no time, as in the two cases before 1970.
LockOptions at_time(std::optional<std::uint64_t> now) {
    LockOptions o;
    o.now = [now] { return now; };
    return o;
}

// Goes through holder_text, the same text form the lock writes, so a file can be compared with it
// character by character.
std::string record(std::string app, std::uint32_t pid, std::uint64_t at) {
    return holder_text(Holder{std::move(app), pid, at});
}

TEST(AgentsLock, TakesFreeOrOwnRecordsAndAnswersLiveOnes) {
    std::string const ws = "https://team.example.com:8443";
    struct Case {
        char const* name;
        std::optional<std::string> file;  // none: no file
        std::optional<std::uint64_t> now;
        bool held_by_other;
        std::uint64_t written_at;  // when this process takes it
    };
    // With the clock at 1000, a record from 955 is 45 s old and still holds, while one from 954 is
    // 46 s old and may be replaced. A time in the future counts as live. A record that cannot be
    // read in full, such as one whose pid 4294967296 is one past the 32-bit range, counts as no
    // holder.
    Case const cases[] = {
        {"no file", std::nullopt, 1000, false, 1000},
        {"other, 45 s old", record("tray", 1, 955), 1000, true, 0},
        {"other, 46 s old", record("tray", 1, 954), 1000, false, 1000},
        {"other, in the future", record("tray", 1, 5000), 1000, true, 0},
        {"own, live", record("helper", self(), 990), 1000, false, 1000},
        {"app and pid only", R"({"app":"helper","pid":1})", 1000, false, 1000},
        {"extra members", R"({"app":"x","pid":1,"at":999,"more":[1]})", 1000, true, 0},
        {"pid too large", R"({"app":"x","pid":4294967296,"at":999})", 1000, false, 1000},
        {"negative pid", R"({"app":"x","pid":-1,"at":999})", 1000, false, 1000},
        {"half written", R"({"app":"hel)", 1000, false, 1000},
        {"clock before 1970", record("tray", 1, 1), std::nullopt, true, 0},
        {"clock before 1970, free", std::nullopt, std::nullopt, false, 0},
    };
    for (auto const& c : cases) {
        test::TempDir tmp;
        auto const path = agents_lock_path(tmp.path(), ws);
        // The scheme is dropped and the colon before the port becomes a dash, which gives one
        // plain file name per workspace.
        EXPECT_EQ(path, tmp.path() / "lock-team.example.com-8443");
        if (c.file) test::write_file(path, *c.file);
        auto const options = at_time(c.now);
        auto taken = take_agents_lock(tmp.path(), ws, "helper", options);
        ASSERT_TRUE(taken) << c.name;
        // The result has two layers: the outer one says whether the attempt worked at all, the
        // inner one carries the other holder. An empty inner value means that this process now has
        // the lock.
        EXPECT_EQ(taken->has_value(), c.held_by_other) << c.name;
        if (c.held_by_other) {
            EXPECT_EQ(test::read_text(path), *c.file) << c.name << ": nothing is written";
            EXPECT_EQ(read_agents_lock(tmp.path(), ws, options), **taken);
        } else {
            // Without a clock a free lock is still taken, and the record then carries the time 0.
            EXPECT_EQ(test::read_text(path), record("helper", self(), c.written_at)) << c.name;
        }
    }
}

TEST(AgentsLock, FreesAndReleasesOnlyThisProcesssRecords) {
    test::TempDir tmp;
    auto const home = tmp.path();
    auto const options = at_time(1000);
    // The record has the app name this process uses but another pid, so it shows that the name
    // alone does not make a record ours.
    test::write_file(agents_lock_path(home, "https://theirs.example"), record("helper", 1, 1000));
    free_agents_lock(home, "https://theirs.example", options);
    EXPECT_TRUE(fs::exists(agents_lock_path(home, "https://theirs.example")));
    ASSERT_TRUE(take_agents_lock(home, "https://mine.example", "helper", options));
    free_agents_lock(home, "https://mine.example", options);
    EXPECT_FALSE(fs::exists(agents_lock_path(home, "https://mine.example")));

    // Written at 1 and seen at 1000, this record is 999 s old. Freeing one workspace leaves it,
    // since a lapsed record is no longer held, but the release of the whole home goes by the pid
    // and removes it.
    test::write_file(home / "lock-lapsed", record("helper", self(), 1));
    test::write_file(home / "lock-broken", "not json");
    // It names this process too, but lacks the "lock-" prefix, so the release must pass it by.
    test::write_file(home / "other-mine", record("helper", self(), 1));
    free_agents_lock(home, "https://lapsed", options);
    EXPECT_TRUE(fs::exists(home / "lock-lapsed")) << "a lapsed record is not freed";
    release_agent_locks(home);
    EXPECT_FALSE(fs::exists(home / "lock-lapsed"));
    EXPECT_TRUE(fs::exists(agents_lock_path(home, "https://theirs.example")));
    EXPECT_TRUE(fs::exists(home / "lock-broken"));
    EXPECT_TRUE(fs::exists(home / "other-mine"));
    release_agent_locks(home / "missing");  // nothing to do, no failure
}

TEST(AgentsLock, AnUnwritableHomeHoldsNoLock) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "plain", "x");
    // The parent of the wanted home is a regular file, so no folder can be made below it and the
    // attempt has to come back as an error, not as a holder.
    auto taken = take_agents_lock(tmp.path() / "plain" / "agent-host", "https://a.example", "helper");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().text.starts_with("could not take the agents lock: ")) << taken.error().text;
}

// Threads of one process would not do here: they share a pid, and a process may take its own
// record again. Each round uses a new workspace address, so both children start it without a
// record.
TEST(AgentsLock, TwoProcessesRacingGetOneHolderEachTime) {
    test::TempDir tmp;
    auto const home = tmp.path();
    constexpr int kRounds = 50;
    auto codes = test::run_forked(2, [&](int i) {
        std::string won;
        for (int n = 0; n < kRounds; ++n) {
            auto taken = take_agents_lock(home, fmt::format("https://ws{}.example", n), "helper");
            if (!taken) return 100;
            // One character per round: 1 if this child took the lock, 0 if it was told of the
            // other holder.
            won += taken->has_value() ? '0' : '1';
        }
        // A forked child has its own copy of the memory, so the result goes back to the parent
        // through a file.
        test::write_file(home / fmt::format("won-{}", i), won);
        return 0;
    });
    ASSERT_EQ(codes, (std::vector<int>{0, 0}));
    auto const a = test::read_text(home / "won-0");
    auto const b = test::read_text(home / "won-1");
    ASSERT_EQ(a.size(), std::size_t{kRounds});
    ASSERT_EQ(b.size(), std::size_t{kRounds});
    // Two winners would give 1 and 1, and two losers 0 and 0, so a difference covers both
    // mistakes.
    for (int n = 0; n < kRounds; ++n) EXPECT_NE(a[n], b[n]) << "round " << n << ": exactly one holder";
}

TEST(DeviceId, MakesOneIdAndKeepsIt) {
    test::TempDir tmp;
    auto const home = tmp.path() / "agent-host";
    auto const id = device_id(home);
    ASSERT_TRUE(id);
    // The id is the letter c followed by 16 lowercase hex digits. The folder does not exist before
    // the first call, so that call has to make it as well.
    ASSERT_EQ(id->size(), 17u);
    EXPECT_EQ((*id)[0], 'c');
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_EQ(*device_id(home), *id);
    EXPECT_EQ(test::read_text(home / "device"), *id);
    for (auto const& e : fs::directory_iterator(home)) EXPECT_EQ(e.path().filename(), "device") << "no temporary file stays";

    // An id already in the file is kept even if it has another form. The spaces, the no-break
    // space and the line end around it are cut off, the space inside stays.
    test::write_file(home / "device", " \u00a0custom id\n");
    EXPECT_EQ(*device_id(home), "custom id");
    // Nothing is left of this content after trimming, so it counts as no id, and a new one is made
    // and stored.
    test::write_file(home / "device", " \n");
    auto const fresh = device_id(home);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 17u);
    EXPECT_EQ(test::read_text(home / "device"), *fresh);
}

TEST(DeviceId, FailingRandomnessStoresNothing) {
    test::TempDir tmp;
    DeviceOptions broken;
    broken.random = [](std::span<unsigned char>) { return false; };
    auto id = device_id(tmp.path(), broken);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text, "could not make this computer's device id: the system's random source failed");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(device_id(tmp.path())) << "the next call tries again";
}

// Four processes with two threads each ask for the id of a home that has none, so the choice of
// one id must hold both within a process and between processes.
TEST(DeviceId, ConcurrentFirstCallsAgree) {
    for (int round = 0; round < 5; ++round) {
        test::TempDir tmp;
        auto const home = tmp.path();
        auto codes = test::run_forked(4, [&](int i) {
            std::vector<std::thread> threads;
            // Sized before the threads start, so each writes its own element and the vector does
            // not move under them. A failed call leaves an empty string, which cannot match the 17
            // characters checked below.
            std::vector<std::string> ids(2);
            for (int t = 0; t < 2; ++t) threads.emplace_back([&, t] { ids[t] = device_id(home).value_or(""); });
            for (auto& t : threads) t.join();
            if (ids[0] != ids[1]) return 1;
            test::write_file(home / fmt::format("seen-{}", i), ids[0]);
            return 0;
        });
        ASSERT_EQ(codes, (std::vector<int>{0, 0, 0, 0}));
        auto const stored = test::read_text(home / "device");
        EXPECT_EQ(stored.size(), 17u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(test::read_text(home / fmt::format("seen-{}", i)), stored);
    }
}

TEST(AgentRegistries, KeepRequestsCountsAndHandles) {
    std::string const a = "https://a.example", a2 = "https://a.example2", b = "https://b.example";
    (void)take_agents_refresh(a);
    // Two requests before a take merge into one: the first take of this workspace answers true and
    // the next false. Asking whether one is pending does not use it up.
    request_agents_refresh(a);
    request_agents_refresh(a);
    EXPECT_TRUE(agents_refresh_pending(a));
    EXPECT_TRUE(agents_refresh_pending(a));
    // This address begins with the whole of the other one, so a match by prefix would wrongly find
    // the request.
    EXPECT_FALSE(take_agents_refresh(a2));
    EXPECT_TRUE(take_agents_refresh(a));
    EXPECT_FALSE(take_agents_refresh(a));
    EXPECT_FALSE(agents_refresh_pending(a));

    struct Step {
        std::string const* workspace;
        std::uint32_t count;
        std::uint32_t total;
        std::uint32_t elsewhere_of_b;
    };
    // Each step replaces the count of one workspace: 2 for a, then 3 for b, makes 5, of which 2
    // are outside b. In the last step 1 and 4294967295 add up to 0 in 32 bits, while the count
    // outside b is still 1.
    Step const steps[] = {{&a, 2, 2, 2}, {&b, 3, 5, 2}, {&a, 0, 3, 0}, {&b, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}, {&a, 1, 0, 1}};
    for (auto const& s : steps) {
        set_running_agent_tasks(*s.workspace, s.count);
        EXPECT_EQ(running_agent_tasks(), s.total);
        EXPECT_EQ(running_agent_tasks_elsewhere(b), s.elsewhere_of_b);
    }
    set_running_agent_tasks(b, 3);
    EXPECT_TRUE(anything_running());
    EXPECT_FALSE(wait_until_idle(std::chrono::hours(1))) << "answers at once while tasks run";
    set_running_agent_tasks(a, 0);
    set_running_agent_tasks(b, 0);
    EXPECT_FALSE(anything_running());
    process_running_jobs().fetch_add(1);
    EXPECT_TRUE(anything_running());
    EXPECT_FALSE(wait_until_idle(std::chrono::hours(1)));
    process_running_jobs().fetch_sub(1);
    EXPECT_TRUE(wait_until_idle(std::chrono::milliseconds(20)));
    // The count is raised on another thread, and the join makes sure that this has happened before
    // the wait below looks at it.
    std::atomic<bool> started{false};
    std::thread job([&] {
        while (!started) std::this_thread::yield();
        process_running_jobs().fetch_add(1);
    });
    started = true;
    job.join();
    EXPECT_FALSE(wait_until_idle(std::chrono::milliseconds(0)));
    process_running_jobs().fetch_sub(1);

    EXPECT_TRUE(list_agents_handles().empty());
    remove_agents_handle(a);
    auto first = std::make_shared<int>(1);
    // Shares ownership with the int and borrows its address merely as a pointer value that is not
    // followed here. The int's use count then shows when the registry lets go of a handle.
    auto const first_agents = std::shared_ptr<agent::AgentState>(first, reinterpret_cast<agent::AgentState*>(first.get()));
    register_agents_handle(b, "b.example", nullptr, first_agents);
    register_agents_handle(a, "a.example", nullptr, nullptr);
    auto second = std::make_shared<int>(2);
    register_agents_handle(b, "b.example", nullptr,
                           std::shared_ptr<agent::AgentState>(second, reinterpret_cast<agent::AgentState*>(second.get())));
    auto const list = list_agents_handles();
    ASSERT_EQ(list.size(), 2u);
    // The list comes in order of the workspace address, not of registration: b was registered
    // first.
    EXPECT_EQ(list[0].first, a);
    EXPECT_EQ(list[1].first, b);
    EXPECT_EQ(list[1].second.workspace_key, "b.example");
    // The count was 3 while the registry held the first handle, and registering b a second time
    // brought it back to 2.
    EXPECT_EQ(first.use_count(), 2) << "the replaced handle's reference is released (the test and first_agents hold it)";
    remove_agents_handle(a);
    remove_agents_handle(b);
    EXPECT_TRUE(list_agents_handles().empty());
}

}  // namespace
}  // namespace palvenor::helper
