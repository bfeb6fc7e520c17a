// ctest-label: link
#include "helper/src/link/watcher.h"

#include <future>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/api/api.h"
#include "helper/src/link/runner_set.h"
#include "test_support/paired_home.h"
#include "test_support/runner_options.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// An exact match on "id". An entry without an "id" reads as the empty string, so the search passes
// over it.
bool has_action(json::Value const& manifest, std::string const& id) {
    for (auto const& a : manifest["actions"])
        if (a.value("id", "") == id) return true;
    return false;
}

// Runs run_workspace on a thread of its own against the fake workspace. A test changes a file or
// the workspace, polls the manifest or the status file until the change shows, then calls finish()
// to stop the run and read what it printed.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (tmp.path() / "agent-host").c_str(), 1);
        ws.set_poll_hold(100ms);
        // The 200 ms sleeps in the tests span about two of these rounds, long enough for an
        // unwanted reaction to show.
        options.timings.watcher.workspace = 100ms;
        // The actions of the folder: one per ".py" file, named for it.
        options.services.script_env = [](ActionsSetup const& setup, Computer const&) {
            ActionScan scan;
            std::error_code ec;
            // With the error_code a missing actions folder gives an empty scan instead of an
            // exception.
            for (auto const& entry : fs::directory_iterator(setup.actions_folder, ec))
                if (entry.path().extension() == ".py")
                    scan.actions.push_back(json::Value{{"id", entry.path().stem().string()},
                                                       {"name", entry.path().stem().string()}});
            return scan;
        };
        helper_id = ws.add_helper(secret);
        folder = test::write_pairing(home, ws.address(), helper_id, secret);
        // A test whose name starts with "Restarts" must put its hooks into options before the run
        // begins, so it calls start() itself. A new test of that kind needs the same prefix.
        if (!std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("Restarts"))
            start(false);
    }
    // Capturing begins before the thread does, so the first lines are in the log too. GoogleTest
    // allows one stdout capture at a time, so each start() needs its finish().
    void start(bool restart) {
        testing::internal::CaptureStdout();
        Config config;
        config.workspace = ws.address();
        config.helper_id = helper_id;
        config.name = "Test computer";
        config.mode = "personal";
        config.secret_store = "file";
        // A runner runs in a set, the first of which records the program that the watcher updates.
        (void)new_run_context(home, ServeMode::all, std::nullopt, RunnerSetOptions{.runner = options});
        RunnerStart s{.home = home, .workspace_dir = folder, .config = config, .secret = secret, .stop = stop,
                      .update_switch = true, .restart_switch = restart, .options = options};
        runner = std::async(std::launch::async, [s] { return run_workspace(s); });
        ASSERT_TRUE(eventually([&] { return test::status_state(folder) == "online"; }));
    }
    // The output is read last, after the run has ended, so the final lines are in it. A run that
    // does not end within 60 s is an EXPECT failure, because ASSERT cannot be used in a function
    // that returns a value.
    std::string finish() {
        stop->store(true);
        EXPECT_EQ(runner.wait_for(60s), std::future_status::ready);
        std::this_thread::sleep_for(100ms);   // the watcher's last round
        return testing::internal::GetCapturedStdout();
    }

    test::TempDir tmp;
    // Built from tmp, which therefore has to be declared above it.
    fs::path home = tmp.path() / "home";
    fakes::FakeWorkspace ws;
    std::string secret = "watch-secret";
    std::string helper_id;
    fs::path folder;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RunnerOptions options = test::fast_runner_options();
    // Declared last and so destroyed first: the destructor of a std::async future waits for its
    // thread, which still uses the members above.
    std::future<EndCode> runner;
};

TEST_F(Watcher, RepublishesAnAppThePersonAdded) {
    // The extra pair of braces around the app makes "apps" an array of one object.
    json::Value computer{{"apps", {{{"id", "my-ed"}, {"name", "Ed"}, {"path", "/usr/bin/ed"}, {"version", ""},
                                    {"args", json::Value::array()}, {"env", json::Value::object()}}}},
                         {"env", json::Value::object()}};
    test::write_text(home / "config.json", computer.dump(2));
    ASSERT_TRUE(eventually([&] {
        auto m = ws.manifest();
        return m && (*m)["apps"].size() == 1 && (*m)["apps"][0]["id"] == "my-ed";
    }));
    // The status lists apps by name ("Ed"), while the manifest is matched by id ("my-ed").
    // json::Value{"Ed"} is an array of one string.
    EXPECT_TRUE(eventually([&] { return test::status_json(folder)["apps"] == json::Value{"Ed"}; }));

    // Only the environment changes: nothing is logged or published.
    auto const published = ws.manifest_count();
    computer["env"] = {{"A", "1"}};
    std::this_thread::sleep_for(50ms);   // a later modification time
    test::write_text(home / "config.json", computer.dump(2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ws.manifest_count(), published);
    auto log = finish();
    EXPECT_NE(log.find("The apps on this computer's list changed: 1 added, 0 removed."), std::string::npos) << log;
    // The second search starts one past the first hit, so it finds a repeated line. It would also
    // pass on a log without the line, which the check above rules out.
    EXPECT_EQ(log.find("list changed", log.find("list changed") + 1), std::string::npos);
}

TEST_F(Watcher, RepublishesAChangedActionsFolder) {
    // The stubbed scan looks at the file name alone: "hello.py" becomes the action "hello".
    test::write_text(folder / "actions" / "hello.py", "# an action\n");
    ASSERT_TRUE(eventually([&] {
        auto m = ws.manifest();
        return m && has_action(*m, "hello");
    }));
    EXPECT_TRUE(eventually([&] { return test::status_json(folder)["actions"] == json::Value{"hello"}; }));
    auto log = finish();
    EXPECT_NE(log.find("The actions folder changed: 1 action(s) now."), std::string::npos) << log;
}

TEST_F(Watcher, FollowsTheWorkspacesRootsAndName) {
    fs::create_directories(tmp.path() / "proj");
    // The folder of "gone" does not exist. The manifest is compared as a whole array, so the wait
    // below also proves that this root is left out.
    ws.set_roots(json::Value{{{"name", "proj"}, {"linux", (tmp.path() / "proj").string()}},
                             {{"name", "gone"}, {"linux", (tmp.path() / "missing").string()}}});
    ASSERT_TRUE(eventually([&] {
        auto m = ws.manifest();
        return m && (*m)["roots"] == json::Value{"proj"};
    }));
    EXPECT_TRUE(eventually([&] { return test::status_json(folder)["roots"] == json::Value{"proj"}; }));

    // The client uses the helper's own secret, so rename_self changes the name of the helper under
    // test. The new name has to reach both the status and the folder's config.json.
    auto client = api_client(ws.address(), secret);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->rename_self("Renamed desk"));
    EXPECT_TRUE(eventually([&] { return test::status_json(folder)["name"] == "Renamed desk"; }));
    EXPECT_TRUE(eventually([&] {
        return json::Value::parse(test::read_text(folder / "config.json"), nullptr, false).value("name", "") == "Renamed desk";
    }));
    auto log = finish();
    EXPECT_NE(log.find("Storage roots changed: storage roots seen: proj."), std::string::npos) << log;
}

TEST_F(Watcher, PublishesAgainUntilTheWorkspaceTakesIt) {
    ws.script("PUT", "/v1/helpers/self/manifest", fakes::Scripted::detail(503, "busy"), 2);
    auto const before = ws.requests("PUT", "/v1/helpers/self/manifest").size();
    test::write_text(folder / "actions" / "again.py", "");
    ASSERT_TRUE(eventually([&] {
        auto m = ws.manifest();
        return m && has_action(*m, "again");
    }));
    // Two scripted 503 answers and then the one that is taken: before + 3. The count was read
    // before the file was written, so an earlier publication is not in it.
    EXPECT_EQ(ws.requests("PUT", "/v1/helpers/self/manifest").size(), before + 3);
    auto log = finish();
    // Two refusals in a row are retried without a line in the log.
    EXPECT_EQ(log.find("Could not publish"), std::string::npos) << log;
}

TEST_F(Watcher, RestartsIntoAReadyUpdateOnlyWhenNothingRuns) {
    // Atomic, because the hooks below use these flags from the run's threads. The hooks hold
    // references to them, so finish() must end the run before this function returns.
    std::atomic<int> checks{0};
    std::atomic<bool> restarted{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> entered{false};
    options.services.apply_update = [&](auto const&, auto const&, auto const&) { ++checks; };
    options.services.newer_build_ready = [&](auto const&) { return ready.load(); };
    options.services.restart_after_update = [&](auto const&, auto const&) { restarted = true; };
    // Blocks until release is set, which keeps the job running for as long as the test needs.
    options.services.run_action = [&](JobRecord const&, ActionContext const&) -> JobResult {
        entered = true;
        while (!release) std::this_thread::sleep_for(5ms);
        return json::Value::object();
    };
    ws.add_job({{"id", "busy"}, {"title", "Busy"}, {"action", "demo.busy"}});
    start(true);
    // The job counts as running once its worker runs it, a moment after the claim.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    ready = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(restarted);   // a job runs
    release = true;
    ASSERT_TRUE(eventually([&] { return restarted.load(); }));
    // Read once, without polling: the final status has to be written before restart_after_update
    // is called.
    auto status = test::status_json(folder);
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["message"], "updating");
    EXPECT_EQ(checks, 1);   // the first round only: the next check is hours away
    finish();
}

}  // namespace
}  // namespace palvenor::helper
