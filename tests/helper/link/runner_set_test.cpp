// ctest-label: link
#include "helper/src/link/runner_set.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/home/registries.h"
#include "helper/src/link/pairing.h"
#include "helper/src/link/run_command.h"
#include "helper/src/link/runner_services.h"
#include "platform/process.h"
#include "test_support/paired_home.h"
#include "test_support/real_python.h"
#include "test_support/runner_options.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::status_state;

// Each test gets a home of its own under a temporary directory, a fake workspace and quick runner
// options. No loop runs behind a test: the set moves on only when the test calls start_runners, so
// a test decides when an ended runner is reaped or a new one is started.
class RunnerSetTest : public ::testing::Test {
protected:
    // The environment is shared by the whole process, so it is set before any runner starts. The
    // last argument of setenv lets each test replace the directory an earlier one left there.
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (tmp.path() / "agent-host").c_str(), 1);
        ::unsetenv("PALVENOR_HELPER_SERVICE");
        ws.set_poll_hold(100ms);
        forget_log();   // the runners' lines on standard output, however an earlier test opened the log
        options.runner = test::fast_runner_options();
        // The wait before a failed runner is tried again: long enough that a second pass right
        // after the failure starts nothing, short enough that a test can sit it out.
        options.restart_failed = 300ms;
        // A fixed answer, so that a service installed on the machine running the tests cannot
        // change which workspaces are served.
        options.service_installed = [] { return false; };
    }
    // Makes the helper known to the fake workspace first, as the pairing file needs the id it
    // hands back. The id and the folder stay in the fixture for the test; a second call registers
    // a helper again and replaces both.
    fs::path pair(std::string const& mode = "personal") {
        helper_id = ws.add_helper(secret, "Test computer", mode);
        return folder = test::write_pairing(home, ws.address(), helper_id, secret, mode);
    }
    // Whether every runner thread of the set has ended (without reaping them).
    static bool all_ended(RunnerSet& set) {
        // The map is walked under the set's own lock. The wait of zero only asks whether a thread
        // has ended, and an empty map counts as ended, so runners already reaped do not make this
        // false.
        std::lock_guard lock(set.runners_lock);
        for (auto& [folder, handle] : set.runners)
            if (handle.thread.wait_for(0s) != std::future_status::ready) return false;
        return true;
    }
    // Passes of the set until `done` holds.
    bool passes_until(RunnerSet& set, std::function<bool()> const& done) {
        // Each try makes a pass first and then asks `done`, so the condition sees what that pass
        // reaped or started. No lock is held while it is asked: a condition that needs
        // runners_lock takes it itself.
        return eventually([&] {
            start_runners(set);
            return done();
        });
    }

    // Declared first because `home` is built from it. Members are destroyed in reverse, so the
    // directory also outlasts the fake workspace and the options.
    test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fakes::FakeWorkspace ws;
    std::string secret = "set-secret";
    std::string helper_id;
    fs::path folder;
    RunnerSetOptions options;
};

TEST_F(RunnerSetTest, PausesAndResumesAWorkspace) {
    pair();
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    EXPECT_EQ(start_runners(*set), 1u);
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    EXPECT_TRUE(runner_is_active(*set, folder));

    pause_workspace(*set, folder);
    // A second pause of a workspace already paused has to change nothing.
    pause_workspace(*set, folder);
    EXPECT_FALSE(runner_is_active(*set, folder));
    // Read with no wait: "stopped" has to be in the file by the time pause_workspace returns, not
    // only once the runner's thread has ended.
    EXPECT_EQ(status_state(folder), "stopped");
    // These passes would also start a runner for a folder that is due one, so an empty map shows
    // both that the old runner was taken out and that the pause holds.
    EXPECT_TRUE(passes_until(*set, [&] { return set->runners.empty(); }));   // reaped, not restarted
    EXPECT_EQ(start_runners(*set), 0u);

    resume_workspace(*set, folder);
    EXPECT_EQ(start_runners(*set), 1u);
    EXPECT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    stop_all_runners(*set);
    EXPECT_EQ(status_state(folder), "stopped");
    EXPECT_TRUE(eventually([&] { return all_ended(*set); }));
}

// A stop cuts short what a runner waits on: its long poll, which the workspace holds open, and its wait
// between tries of a workspace that answers 503. It ends within moments, not a poll or a wait later.
TEST_F(RunnerSetTest, AStopEndsARunnerInItsLongPollOrItsWaitBetweenTriesAtOnce) {
    // The poll of 25 s and the retry waits of 60 s are all longer than the 10 s given to
    // wait_runner_ended below, so a runner that sat one of them out would fail the test.
    options.runner.timings.poll_wait_seconds = 25;
    options.runner.timings.first_retry = 60s;
    options.runner.timings.max_retry = 60s;
    auto const next = std::string("/v1/helpers/self/jobs/next");

    pair();
    ws.hold(next, true);
    auto polling = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*polling);
    // The pause must land inside the poll, so the test first waits until the workspace has
    // received the request.
    ASSERT_TRUE(ws.wait_for_requests("GET", next, 1, 60s));
    pause_workspace(*polling, folder);
    // This also clears the way for the second half, where another set serves the same folder.
    EXPECT_TRUE(wait_runner_ended(*polling, folder, 10s));
    EXPECT_EQ(status_state(folder), "stopped");
    ws.hold(next, false);

    ws.script("GET", "/v1/helpers/self", fakes::Scripted::detail(503, "down for a moment"), -1);
    auto waiting = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*waiting);
    // "offline" shows that a try has already failed, so the stop meets the runner in its 60 s wait
    // and not before its first request.
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "offline"; }));
    stop_all_runners(*waiting);
    EXPECT_TRUE(wait_runner_ended(*waiting, folder, 10s));
    EXPECT_EQ(status_state(folder), "stopped");
}

// An action that, once started, leaves the mark "started-<job id>" in `marks` and runs until the test
// leaves "release-<job id>" there (ten minutes at most).
void write_holding_action(fs::path const& actions, fs::path const& marks) {
    fs::create_directories(actions);
    // The path of the marks goes in as a JSON string, whose quotes and escapes Python reads as a
    // string literal. The doubled braces are how fmt writes a single one. Job ids in the mark
    // names keep apart several jobs that run this same action.
    test::write_text(actions / "hold.py", fmt::format("import os, time\n"
                                                      "from palvenor import action\n"
                                                      "@action\n"
                                                      "def hold(run):\n"
                                                      "    marks = {}\n"
                                                      "    open(os.path.join(marks, 'started-' + run.job_id), 'w').close()\n"
                                                      "    release = os.path.join(marks, 'release-' + run.job_id)\n"
                                                      "    until = time.time() + 600\n"
                                                      "    while not os.path.exists(release) and time.time() < until:\n"
                                                      "        time.sleep(0.02)\n"
                                                      "    return {{'held': run.job_id}}\n",
                                                      json::Value(marks.string()).dump()));
}

// The states "status.json" goes through, read every few milliseconds on a thread of its own, each
// with the moment it was first seen and the status of the job `watched` in it.
class StatusTimeline {
public:
    // The thread starts sampling while the object is still being built. That works because
    // m_thread is the last member declared, so the folder, the lock, the list and the flag exist
    // before sample() touches them.
    StatusTimeline(fs::path folder, std::string watched)
        : m_folder(std::move(folder)), m_watched(std::move(watched)), m_thread([this] { sample(); }) {}
    // Destroying a thread that is still joinable ends the process, so the sampler is joined here
    // even when a failed assertion leaves the test early.
    ~StatusTimeline() { end(); }
    // An entry is either a state or a mark: a mark leaves `state` and `watched` empty, and a state
    // leaves `mark` empty.
    struct Seen {
        std::chrono::milliseconds at;
        std::string state;
        std::string watched;   // the watched job's status, or "-" when the record does not list it
        std::string mark;      // what the test did just before, when anything
    };
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing.
    void end() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Notes what the test does now, so that the states read after it come after it.
    void mark(std::string what) {
        // The time is taken under the lock, here and in sample(), so the order of the list and the
        // times in it agree. A state is read from the file before the lock is taken, so one read
        // just before a mark can still be listed just after it.
        std::lock_guard lock(m_lock);
        m_seen.push_back(Seen{since(), "", "", std::move(what)});
    }
    std::vector<Seen> seen() const {
        // Hands out a copy, so the caller can walk the list while the sampler goes on adding to
        // it.
        std::lock_guard lock(m_lock);
        return m_seen;
    }
    std::string text() const {
        std::string out;
        // Goes through seen(), which takes the lock for the copy only; holding m_lock here as well
        // would deadlock, as the mutex is not recursive.
        for (auto const& s : seen())
            out += s.mark.empty() ? fmt::format("{:>7} ms  {} (job {}: {})\n", s.at.count(), s.state, m_watched, s.watched)
                                  : fmt::format("{:>7} ms  -- {}\n", s.at.count(), s.mark);
        return out;
    }

private:
    std::chrono::milliseconds since() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    }
    void sample() {
        // The last pair recorded, such as "online/running". Only a change adds an entry, and the
        // slash makes the first pair differ from this empty start. A mark does not reset it, so a
        // state that merely goes on after a mark is not listed again.
        std::string last;
        while (!m_done) {
            auto const s = test::status_json(m_folder);
            // A read that gives no object with a state, as when the file is not there yet, is
            // passed over and tried again at the next sample.
            if (s.is_object() && s.contains("state")) {
                std::string watched = "-";
                for (auto const& job : s.value("jobs", json::Value::array()))
                    if (job.value("id", "") == m_watched) {
                        watched = job.value("status", "");
                        break;
                    }
                auto const state = s["state"].get<std::string>();
                if (state + "/" + watched != last) {
                    last = state + "/" + watched;
                    std::lock_guard lock(m_lock);
                    m_seen.push_back(Seen{since(), state, watched, ""});
                }
            }
            // A state that stands for less than about this long can be missed, so the timeline
            // shows what was seen and not every write.
            std::this_thread::sleep_for(2ms);
        }
    }

    fs::path m_folder;
    std::string m_watched;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    mutable std::mutex m_lock;
    std::vector<Seen> m_seen;
    // Set by the test's thread and read by the sampler without the lock, hence atomic.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A Pause while a job runs and a Resume before it ends, as the tray does them: the stopped runner's
// job runs on and its end goes into the new runner's record, nothing says "stopped" while the new
// runner serves, and the four jobs at once hold across the stopped runner and the new one.
TEST_F(RunnerSetTest, AJobThatRunsPastAPauseAndAResumeEndsInTheNewRunnersRecord) {
    options.runner.timings.status.heartbeat = 15s;   // the house period: a wrong write stands until the next beat
    // The job here has to be a real script that outlives its runner, so the services that find,
    // copy and run actions come from the real ones; the other options stay the quick ones.
    auto const real = real_runner_services();
    options.runner.services.actions_dir = real.actions_dir;
    options.runner.services.snapshot_actions_folder = real.snapshot_actions_folder;
    options.runner.services.script_env = real.script_env;
    options.runner.services.run_action = real.run_action;
    pair();
    // Records the interpreter for the scripts in the home before any runner starts.
    ASSERT_TRUE(save_computer(home, Computer{.python = {test::real_python()}}));
    auto const marks = tmp.path() / "marks";
    fs::create_directories(marks);
    write_holding_action(folder / "actions", marks);
    auto const release = [&](std::string const& id) { test::write_text(marks / ("release-" + id), ""); };
    auto const started = [&](std::string const& id) {
        return eventually([&] { return fs::exists(marks / ("started-" + id)); });
    };
    std::vector<std::string> const later{"a", "b", "c", "d"};
    // Runs on every way out of the test, a failed ASSERT included, so that no held script is left
    // running for its ten minutes. Releasing a job twice only writes its mark again.
    struct ReleaseAll {
        std::function<void()> body;
        ~ReleaseAll() { body(); }
    } release_all{[&] {
        release("long");
        for (auto const& id : later) release(id);
    }};
    auto const job = [](std::string const& id) {
        return json::Value{{"id", id}, {"title", "Hold " + id}, {"action", "hold"}, {"inputs", json::Value::object()}};
    };

    ws.add_job(job("long"));
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*set);
    // The mark proves the script itself is running, so the pause below falls in the middle of the
    // job and not before it.
    ASSERT_TRUE(started("long"));
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));

    StatusTimeline timeline(folder, "long");
    timeline.mark("Pause");
    stop_all_runners(*set);
    // The runner has to end here although "long" is still held: its end must not wait for the
    // job's end.
    ASSERT_TRUE(wait_stopped_runners_ended(*set, 30s));
    timeline.mark("Resume");
    EXPECT_EQ(start_runners(*set), 1u);
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    timeline.mark("the new runner online");

    // Three more fill the four slots with the stopped runner's job; the fourth waits for its end.
    for (auto const& id : later) ws.add_job(job(id));
    // With "long" these make 1 + 3 = 4 running jobs. "d" is left out of the wait because it cannot
    // start until one of them ends.
    for (auto const& id : {"a", "b", "c"}) ASSERT_TRUE(started(id)) << id;
    timeline.mark("long released");
    release("long");
    ASSERT_TRUE(ws.wait_for_finish("long", 60s));
    EXPECT_TRUE(started("d"));
    // The workspace hearing of the finish is not enough: the status file must list "long" as done
    // while its state is "online", which makes it the record of the runner now serving.
    EXPECT_TRUE(eventually([&] {
        auto const s = test::status_json(folder);
        for (auto const& entry : s.value("jobs", json::Value::array()))
            if (entry.value("id", "") == "long") return s["state"] == "online" && entry.value("status", "") == "done";
        return false;
    }, 30s)) << test::status_json(folder).dump(2);
    for (auto const& id : later) release(id);
    for (auto const& id : later) EXPECT_TRUE(ws.wait_for_finish(id, 60s)) << id;
    timeline.mark("Pause");
    stop_all_runners(*set);
    EXPECT_TRUE(wait_stopped_runners_ended(*set, 30s));
    // The sampler is joined before the list is judged, so nothing more can be added to it.
    timeline.end();

    // From the new runner's start to the last Pause, never "stopped".
    auto const seen = timeline.seen();
    auto const resumed = std::ranges::find_if(seen, [](auto const& s) { return s.mark == "Resume"; });
    // There are two "Pause" marks. Searching on from "Resume" finds the second, and if "Resume"
    // were missing both searches would give the end, which the assertion below catches.
    auto const paused = std::find_if(resumed, seen.end(), [](auto const& s) { return s.mark == "Pause"; });
    ASSERT_NE(paused, seen.end());
    // The count starts at the first "online" after the Resume, since the "stopped" of the first
    // pause rightly stands until the new runner writes its own state.
    auto const serving = std::find_if(resumed, paused, [](auto const& s) { return s.state == "online"; });
    ASSERT_NE(serving, paused);
    EXPECT_EQ(std::count_if(serving, paused, [](auto const& s) { return s.state == "stopped"; }), 0)
        << "status.json across the Pause and the Resume:\n" << timeline.text();
    EXPECT_EQ(ws.finish_count("long"), 1u);

    // The jobs at once, as the workspace saw their claims and finishes.
    int running = 0, most = 0;
    // Places in the list of requests, with -1 for one that never came. If "d" was never claimed,
    // its -1 lies below the place of the finish and the comparison at the end fails.
    std::ptrdiff_t long_finished = -1, d_claimed = -1, at = 0;
    for (auto const& r : ws.requests()) {
        // A claim adds one and a finish takes one away. Claims of long, a, b and c give 4, the
        // finish of long gives 3 and the claim of d gives 4 again, so `most` stays 4; a claim of d
        // before that finish would make it 5.
        if (r.method == "POST" && r.path.ends_with("/claim")) most = std::max(most, ++running);
        if (r.method == "POST" && r.path.ends_with("/finish")) --running;
        if (r.path == "/v1/helpers/self/jobs/long/finish") long_finished = at;
        if (r.path == "/v1/helpers/self/jobs/d/claim") d_claimed = at;
        ++at;
    }
    EXPECT_EQ(most, 4);
    EXPECT_LT(long_finished, d_claimed) << "the fifth job was taken while four ran";
}

// Pairing again with the same address writes to the same folder under a new id and secret. One
// pass notices the change and stops the old runner; a later one, once that has ended, starts the
// runner with the new id.
TEST_F(RunnerSetTest, RestartsTheRunnerOfARepairedWorkspace) {
    pair();
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*set);
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    auto const first = ws.requests("GET", "/v1/helpers/self").size();

    auto const new_secret = std::string("another-secret");
    auto const new_id = ws.add_helper(new_secret, "Test computer", "personal");
    test::write_pairing(home, ws.address(), new_id, new_secret);
    start_runners(*set);   // tells the old runner to stop
    EXPECT_EQ(status_state(folder), "stopped");
    ASSERT_TRUE(passes_until(*set, [&] {
        // The entry is looked up under the lock on each try, since the passes take the old runner
        // out of the map and put the new one in.
        std::lock_guard lock(set->runners_lock);
        auto it = set->runners.find(folder);
        return it != set->runners.end() && it->second.helper_id == new_id;
    }));
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    auto const selves = ws.requests("GET", "/v1/helpers/self");
    ASSERT_GT(selves.size(), first);
    // The newest request must carry the new secret, which shows that the runner read the pairing
    // again and did not only take over the new id.
    EXPECT_EQ(selves.back().header("Authorization"), "Helper another-secret");
    stop_all_runners(*set);
    EXPECT_TRUE(eventually([&] { return all_ended(*set); }));
}

TEST_F(RunnerSetTest, TriesAFailedRunnerAgainAfterAPause) {
    // An actions folder that cannot be made: the runner cannot start.
    helper_id = ws.add_helper(secret);
    // A plain file where the actions path needs a directory: nothing can be created beneath it, so
    // every start fails in the same way.
    test::write_text(tmp.path() / "a-file", "x");
    folder = test::write_pairing(home, ws.address(), helper_id, secret, "personal",
                                 json::Value{{"actions", (tmp.path() / "a-file" / "actions").string()}});
    auto set = new_run_context(home, ServeMode::all, std::nullopt, options);
    start_runners(*set);
    // `ended` is filled when a pass reaps the runner, so waiting without making passes would not
    // get there.
    ASSERT_TRUE(passes_until(*set, [&] { return set->ended.contains(folder); }));
    EXPECT_EQ(set->ended.at(folder).code, EndCode::failed);
    EXPECT_EQ(status_state(folder), "stopped");
    // Requests for the helper's own record stand in for starts: the count must hold on the pass
    // made at once and grow on a later one, when the 300 ms of restart_failed are over.
    auto const starts = ws.requests("GET", "/v1/helpers/self").size();
    start_runners(*set);
    EXPECT_EQ(ws.requests("GET", "/v1/helpers/self").size(), starts);   // not at once
    EXPECT_TRUE(eventually([&] {
        start_runners(*set);
        return ws.requests("GET", "/v1/helpers/self").size() > starts;
    }));
    stop_all_runners(*set);
    EXPECT_TRUE(eventually([&] { return all_ended(*set); }));
}

TEST_F(RunnerSetTest, ServesBySelectionAndMode) {
    struct Case {
        ServeMode mode;
        std::string pairing_mode;
        bool installed;
        bool served;
    };
    // Whether the service is installed matters only to leave_shared_to_service: the same shared
    // pairing is left alone with the service there and served without it, while a personal one is
    // served even with it.
    Case const cases[] = {
        {ServeMode::all, "shared", true, true},
        {ServeMode::only_shared, "personal", false, false},
        {ServeMode::only_shared, "shared", false, true},
        {ServeMode::leave_shared_to_service, "shared", true, false},
        {ServeMode::leave_shared_to_service, "shared", false, true},
        {ServeMode::leave_shared_to_service, "personal", true, true},
    };
    for (auto const& c : cases) {
        auto o = options;
        o.service_installed = [&] { return c.installed; };
        auto set = new_run_context(home, c.mode, std::nullopt, o);
        Config config;
        config.mode = c.pairing_mode;
        EXPECT_EQ(serves_workspace(*set, home / "w", config, {}), c.served) << static_cast<int>(c.mode) << c.pairing_mode;
        // A folder named in the last argument is not served, whatever the mode and the pairing
        // say.
        EXPECT_FALSE(serves_workspace(*set, home / "w", config, {home / "w"}));
    }
    // A set made for one chosen folder turns down another, even under ServeMode::all.
    auto only = new_run_context(home, ServeMode::all, home / "a", options);
    EXPECT_FALSE(serves_workspace(*only, home / "b", Config{}, {}));
}

// The `run` command in this process (without its interrupt handler), ending by itself.
class RunCommand : public RunnerSetTest {
protected:
    // The options are copied into the task, but `home` is reached through `this`. The future of
    // std::async waits in its destructor, so a test cannot tear the fixture down while the command
    // still uses it.
    std::future<int> run(std::optional<std::string> workspace = std::nullopt) {
        RunCommandOptions o;
        o.set = options;
        o.pass = 30ms;
        o.interrupt_handler = false;
        return std::async(std::launch::async, [this, o, workspace] { return run_command(home, workspace, o); });
    }
};

// The blocks share one home and run in order, each starting from the pairing the one before it
// left or wrote anew. The code of a block depends on that, so they cannot be reordered freely.
TEST_F(RunCommand, EndsWithTheCodeOfHowItsRunnersEnded) {
    {   // nothing paired: 2
        testing::internal::CaptureStderr();
        EXPECT_EQ(run().get(), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");
    }
    pair();
    {   // unpaired while it runs: 0
        auto code = run();
        ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
        // An empty helper id is what the run takes for "no longer paired"; the folder itself
        // stays.
        test::write_pairing(home, ws.address(), "", secret);
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 0);
        EXPECT_EQ(status_state(folder), "stopped");
    }
    test::write_pairing(home, ws.address(), helper_id, secret);
    {   // removed by the workspace: 3
        auto code = run();
        ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
        ws.remove_helper(helper_id);
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 3);
        // Its agents ended with it: no host of theirs is left to take the workspace's requests.
        for (auto const& [workspace, handle] : list_agents_handles())
            EXPECT_FALSE(workspace == ws.address() && handle.live) << workspace;
    }
    // The helper was removed just above, so the workspace needs a new one before this folder can
    // be served again.
    pair();
    {   // served by another live process, which holds the workspace's runner lock: 4
        // The test plays the other helper. It holds the folder's lock itself and writes a status
        // that looks live: "online", updated just now, with process id 1, which belongs to a
        // running process.
        auto const held = take_runner_lock(folder);
        ASSERT_TRUE(held) << held.error().text;
        auto status = test::status_json(folder);
        status["state"] = "online";
        status["pid"] = 1;
        status["updated"] = unix_now();
        test::write_text(folder / "status.json", status.dump(2));
        testing::internal::CaptureStderr();
        auto code = run();
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 4);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Another helper on this computer already takes jobs from these workspaces: stop it first.\n");
    }
    // The made-up live status has to go, or the next run could again be taken for a second helper.
    std::filesystem::remove(folder / "status.json");
    test::write_text(tmp.path() / "a-file", "x");
    test::write_pairing(home, ws.address(), helper_id, secret, "personal",
                        json::Value{{"actions", (tmp.path() / "a-file" / "actions").string()}});
    {   // could not start: 1
        auto code = run();
        ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(code.get(), 1);
    }
}

TEST_F(RunCommand, APairingFileBrokenWhileItRunsIsSaidOnceAndTheRunGoesOn) {
    pair();
    testing::internal::CaptureStdout();
    auto code = run();
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    // A hand edit of the storage roots with a typo (a missing colon).
    auto const broken = fmt::format(R"({{"workspace": "{}", "helper_id": "{}", "roots": {{"docs" "/srv/docs"}}}})",
                                    ws.address(), helper_id);
    // Broken only after the runner is online, so it already holds valid settings to go on with. A
    // run that started with this file would have none.
    test::write_text(folder / "config.json", broken);
    // Two jobs, one after the other, give the run more than one occasion to meet the broken file,
    // so a complaint made for each job would show up twice in the log.
    ws.add_job({{"id", "j1"}, {"title", "Browse"}, {"action", "folders.list"}});
    EXPECT_TRUE(ws.wait_for_finish("j1", 60s));
    ws.add_job({{"id", "j2"}, {"title", "Browse again"}, {"action", "folders.list"}});
    EXPECT_TRUE(ws.wait_for_finish("j2", 60s));
    EXPECT_EQ(status_state(folder), "online");
    // The user's text must stay as it was typed; a run that saved its own settings over it would
    // lose the edit.
    EXPECT_EQ(test::read_text(folder / "config.json"), broken);
    // Unpaired: the folder goes, tried again while a status write the run had begun lands in it.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return !fs::exists(folder);
    }));
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    auto const log = testing::internal::GetCapturedStdout();
    // Stops at the word "column", so the test does not depend on the exact place the parser
    // reports.
    auto const said = fmt::format("{} is not valid: expected `:` at line 1 column", (folder / "config.json").string());
    auto const first = log.find(said);
    ASSERT_NE(first, std::string::npos) << log;
    // The search starts one character past the first hit, so it finds only a second complaint.
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find(". Jobs are taken with the settings read before it changed.", first), std::string::npos) << log;
}

TEST_F(RunCommand, UnpairedWhileItRunsLeavesNoFolder) {
    pair();
    auto code = run();
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online"; }));
    // Unpairing from another command while the run writes its status: the pairing cleared, then its files.
    auto config = load_config(folder);
    ASSERT_TRUE(config);
    // The cleared id is saved before the files are removed, so a run that reads the folder in
    // between finds it unpaired.
    config->helper_id.clear();
    ASSERT_TRUE(save_config(folder, *config));
    remove_pairing_files(WorkspaceDir{home, folder});
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    EXPECT_FALSE(fs::exists(folder));
    // The parent folder can only go when nothing is left in it, so this also covers files the run
    // keeps next to the workspace's folder.
    EXPECT_FALSE(fs::exists(home / "workspaces")) << "the lock the run held stays beside the folder";
}

// The command runs in a process of its own, because an interrupt sent to this one would hit the
// test program. Two workspaces are paired so that the interrupt has to stop every runner and not
// just one.
TEST_F(RunCommand, EndsWith130OnAConsoleInterrupt) {
    pair();
    fakes::FakeWorkspace other;
    other.set_poll_hold(100ms);
    auto other_id = other.add_helper("other-secret");
    auto other_folder = test::write_pairing(home, other.address(), other_id, "other-secret");

    platform::ProcessOptions process_options;
    process_options.argv = {std::string(PALVENOR_BINARY_DIR) + "/tests/palvenor-run-driver", home.string()};
    // Passes on the agent host directory put in the environment by SetUp, so the child also keeps
    // to the temporary directory.
    process_options.env = platform::current_environment();
    process_options.out = platform::Stdio::Null;
    process_options.err = platform::Stdio::Null;
    auto child = platform::spawn(process_options);
    ASSERT_TRUE(child) << child.error().text;
    // The signal waits until both are online, when the command is past its start and has two
    // runners to stop.
    ASSERT_TRUE(eventually([&] { return status_state(folder) == "online" && status_state(other_folder) == "online"; }));
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status);
    // The usual code for a program ended by an interrupt: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(status->code, 130);
    // The process is gone by now, so both records must already say "stopped"; nobody is left to
    // write them later.
    EXPECT_EQ(status_state(folder), "stopped");
    EXPECT_EQ(status_state(other_folder), "stopped");
}

}  // namespace
}  // namespace palvenor::helper
