// ctest-label: link
#include "helper/src/link/run.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/link/relay.h"
#include "helper/src/home/live_status.h"
#include "test_support/paired_home.h"
#include "test_support/runner_options.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::status_state;

std::size_t count_lines(std::string const& log, std::string const& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A gate that holds actions until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int open = 0;        // actions that may pass
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return open > 0; });
        --open;
        --waiting;
    }
    void let(int n) {
        std::lock_guard lock(mutex);
        open += n;
        changed.notify_all();
    }
    int held() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (tmp.path() / "agent-host").c_str(), 1);
        ws.set_poll_hold(100ms);
    }
    void TearDown() override {
        if (runner.valid()) {
            stop->store(true);
            runner.wait_for(10s);
        }
    }

    void pair(std::string const& mode = "personal") {
        helper_id = ws.add_helper(secret, "Test computer", mode);
        folder = test::write_pairing(home, ws.address(), helper_id, secret, mode);
    }
    Config config(std::string const& mode = "personal") const {
        Config c;
        c.workspace = ws.address();
        c.helper_id = helper_id;
        c.name = "Test computer";
        c.mode = mode;
        c.secret_store = "file";
        return c;
    }
    void start(std::string const& mode = "personal") {
        RunnerStart s{.home = home,
                      .workspace_dir = folder,
                      .config = config(mode),
                      .secret = secret,
                      .stop = stop,
                      .update_switch = true,
                      .restart_switch = false,
                      .options = options};
        runner = std::async(std::launch::async, [s] { return run_workspace(s); });
    }
    EndCode end() {
        stop->store(true);
        EXPECT_EQ(runner.wait_for(10s), std::future_status::ready);
        return runner.get();
    }
    bool online() {
        return eventually([&] { return status_state(folder) == "online"; });
    }

    test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fakes::FakeWorkspace ws;
    std::string secret = "s3cret-value";
    std::string helper_id;
    fs::path folder;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RunnerOptions options = test::fast_runner_options();
    std::future<EndCode> runner;
};

TEST_F(Runner, AnnouncesItselfComesOnlineAndPublishesItsOffers) {
    pair();
    std::string const icon(32, 'a'), uncached(32, 'b');
    test::write_text(home / "icons" / (icon + ".png"), "PNG-BYTES");
    options.services.list_apps = [&](auto const&, auto const&, auto const&) {
        return std::vector<App>{App{.id = "ed-1", .app = "ed", .name = "Ed 1", .version = "1", .path = "/usr/bin/ed",
                                    .icon = icon, .source = "found"},
                                App{.id = "vi", .app = "vi", .name = "Vi", .path = "/usr/bin/vi", .source = "found"}};
    };
    ws.set_missing_icons(json::Value{icon, uncached, 7});
    // The first look at the workspace is slow, so that "starting" can be seen.
    json::Value self{{"helper", *ws.helper(helper_id)}, {"roots", json::Value::array()}, {"apps", json::Value::array()}};
    auto slow = fakes::Scripted::json(200, self);
    slow.delay = 400ms;
    ws.script("GET", "/v1/helpers/self", slow);
    start();

    EXPECT_TRUE(eventually([&] { return status_state(folder) == "starting"; }));
    ASSERT_TRUE(online());
    ASSERT_TRUE(eventually([&] { return ws.icons().size() == 1; }));
    EXPECT_EQ(ws.icons().at(icon), "PNG-BYTES");

    auto manifest = *ws.manifest();
    EXPECT_EQ(manifest["version"], "0.2.27");
    EXPECT_EQ(manifest["os"], "linux");
    ASSERT_EQ(manifest["apps"].size(), 2u);
    EXPECT_EQ(manifest["apps"][0]["icon"], icon);
    EXPECT_FALSE(manifest["apps"][1].contains("icon"));
    EXPECT_EQ(manifest["roots"], json::Value::array());
    std::vector<std::string> keys;
    for (auto const& [k, v] : manifest.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "hostname", "os", "arch", "apps", "actions", "roots", "mounts"}));

    auto status = test::status_json(folder);
    EXPECT_EQ(status["pid"], static_cast<unsigned>(::getpid()));
    EXPECT_EQ(status["mode"], "personal");
    EXPECT_EQ(status["apps"], (json::Value{"Ed 1", "Vi"}));
    EXPECT_EQ(end(), EndCode::stopped);
    EXPECT_EQ(status_state(folder), "stopped");
}

TEST_F(Runner, RunsJobsAndReportsThem) {
    pair();
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    ws.add_job({{"id", "j1"}, {"title", "Say \"hi\""}, {"action", "demo.say"},
                {"context", {{"requested_by", {{"name", "Ada"}}}}}});
    ws.add_job({{"id", "j2"}, {"title", "Browse"}, {"action", "folders.list"}});
    ws.add_job({{"id", "j3"}, {"title", "No context"}, {"action", "demo.other"}});

    auto finish = ws.wait_for_finish("j1", 20s);
    ASSERT_TRUE(finish);
    EXPECT_EQ(*finish, (json::Value{{"status", "done"}, {"outputs", {{"echo", "demo.say"}}}}));
    ASSERT_TRUE(ws.wait_for_finish("j2", 20s));
    ASSERT_TRUE(ws.wait_for_finish("j3", 20s));
    ASSERT_TRUE(eventually([&] {
        auto jobs = test::status_json(folder)["jobs"];
        return jobs.size() == 2 && jobs[0]["status"] == "done" && jobs[1]["status"] == "done";
    }));
    auto jobs = test::status_json(folder)["jobs"];
    EXPECT_EQ(jobs[0]["id"], "j3");   // newest first; the quiet folders job has no entry
    EXPECT_EQ(jobs[0]["asked_by"], "someone");
    EXPECT_EQ(jobs[1]["asked_by"], "Ada");
    EXPECT_EQ(end(), EndCode::stopped);

    auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(log, "Running \"Say \\\"hi\\\"\" for Ada (job j1)."), 1u) << log;
    EXPECT_EQ(count_lines(log, "Done: \"Say \\\"hi\\\"\"."), 1u);
    EXPECT_EQ(count_lines(log, "Browse"), 0u);
    EXPECT_EQ(count_lines(log, "Stopped: no new jobs."), 1u);
}

TEST_F(Runner, HandsEachActionToItsHandler) {
    pair();
    struct Case {
        std::string action;
        json::Value finish;
    };
    auto echoed = [](std::string const& a) { return json::Value{{"status", "done"}, {"outputs", {{"echo", a}}}}; };
    Case const cases[] = {
        {"agents.", {{"status", "failed"}, {"error", " is not a coding tool Palvenor Helper runs agents with"}}},
        {"agents.link", {{"status", "failed"}, {"error", " is not a coding tool Palvenor Helper runs agents with"}}},
        {"agents", echoed("agents")},
        {"Agents.link", echoed("Agents.link")},
        {"code.open ", echoed("code.open ")},
    };
    start();
    ASSERT_TRUE(online());
    int n = 0;
    for (auto const& c : cases) ws.add_job({{"id", "d" + std::to_string(++n)}, {"title", c.action}, {"action", c.action}});
    ws.add_job({{"id", "opener"}, {"title", "Open"}, {"action", "code.open"}});
    n = 0;
    for (auto const& c : cases) {
        auto finish = ws.wait_for_finish("d" + std::to_string(++n), 20s);
        ASSERT_TRUE(finish) << c.action;
        EXPECT_EQ(*finish, c.finish) << c.action;
    }
    auto opened = ws.wait_for_finish("opener", 20s);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["status"], "failed");
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST(QuotedText, EscapesLikeTheLog) {
    struct Case {
        char const* text;
        char const* quoted;
    };
    Case const cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
        {"a\tb\r\n", "\"a\\tb\\r\\n\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"e\xCC\x81", "\"e\\u{301}\""},          // a combining mark
        {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},      // a space that is not a blank
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (auto const& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
    EXPECT_EQ(quoted_text(std::string_view("nul\0", 4)), "\"nul\\0\"");
}

TEST_F(Runner, AFifthJobWaitsWhileFourRun) {
    pair();
    Gate gate;
    options.services.run_action = [&](JobRecord const& job, ActionContext const&) -> JobResult {
        gate.pass();
        return json::Value{{"id", job.id()}};
    };
    start();
    ASSERT_TRUE(online());
    for (int i = 1; i <= 5; ++i) ws.add_job({{"id", "j" + std::to_string(i)}, {"title", "Wait"}, {"action", "demo.wait"}});
    ASSERT_TRUE(eventually([&] { return gate.held() == 4; }));
    auto const polls = ws.requests("GET", "/v1/helpers/self/jobs/next").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gate.held(), 4);
    EXPECT_FALSE(ws.job_claimed("j5"));
    EXPECT_EQ(ws.requests("GET", "/v1/helpers/self/jobs/next").size(), polls);   // no poll while full
    gate.let(1);
    ASSERT_TRUE(eventually([&] { return ws.job_claimed("j5"); }));
    gate.let(4);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(ws.wait_for_finish("j" + std::to_string(i), 20s));
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST_F(Runner, FourTricklingRelaysDoNotHoldItsSlotsForGood) {
    pair();
    fakes::FakeWorkspace peer;
    std::atomic<bool> release{false};
    // One byte every 100 ms, for far longer than the exchange may take.
    peer.route("GET", "/trickle", [&](auto const&, auto& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 600 && !release; ++i) {
                if (!sink.write("t", 1)) return false;
                std::this_thread::sleep_for(100ms);
            }
            sink.done();
            return true;
        });
    });
    peer.route("GET", "/quick", [](auto const&, auto& res) { res.set_content("ok", "text/plain"); });
    RelayLimits limits;
    limits.exchange = 1500ms;
    options.services.run_action = [&](JobRecord const& job, ActionContext const&) -> JobResult {
        return relay_call(job.inputs(), limits);
    };
    start();
    ASSERT_TRUE(online());
    for (int i = 1; i <= 4; ++i)
        ws.add_job({{"id", "t" + std::to_string(i)}, {"title", "Trickle"}, {"action", "relay.fetch"},
                    {"inputs", {{"url", peer.address() + "/trickle"}, {"timeout_ms", 1000}}}});
    ws.add_job({{"id", "q"}, {"title", "Quick"}, {"action", "relay.fetch"},
                {"inputs", {{"url", peer.address() + "/quick"}}}});
    auto quick = ws.wait_for_finish("q", 30s);
    ASSERT_TRUE(quick);
    EXPECT_EQ((*quick)["status"], "done") << quick->dump();
    for (int i = 1; i <= 4; ++i) {
        auto finish = ws.wait_for_finish("t" + std::to_string(i), 30s);
        ASSERT_TRUE(finish);
        EXPECT_NE(finish->dump().find("The answer from " + peer.address() + "/trickle stopped part way: "),
                  std::string::npos)
            << finish->dump();
    }
    release = true;
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST_F(Runner, KeepsSilentJobsAliveAndDropsJobsTheWorkspaceEnded) {
    pair();
    options.services.run_action = [&](JobRecord const& job, ActionContext const& context) -> JobResult {
        if (job.id() == "slow") std::this_thread::sleep_for(400ms);
        if (job.id() == "ended") {
            ws.end_job("ended");
            EXPECT_FALSE(context.reporter(0.5, "half way"));
            EXPECT_TRUE(context.stop->load());
        }
        return json::Value{{"ok", true}};
    };
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    ws.add_job({{"id", "slow"}, {"title", "Slow"}, {"action", "demo.slow"}});
    ws.add_job({{"id", "quick"}, {"title", "Quick"}, {"action", "demo.quick"}});
    ws.add_job({{"id", "ended"}, {"title", "Ended"}, {"action", "demo.ended"}});
    ASSERT_TRUE(ws.wait_for_finish("slow", 20s));
    ASSERT_TRUE(ws.wait_for_finish("quick", 20s));
    auto progress = ws.job_progress("slow");
    ASSERT_GE(progress.size(), 1u);
    EXPECT_EQ(progress[0], (json::Value{{"message", ""}}));
    EXPECT_TRUE(ws.job_progress("quick").empty());

    ASSERT_TRUE(eventually([&] {
        auto const jobs = test::status_json(folder)["jobs"];
        for (auto const& j : jobs)
            if (j["id"] == "ended") return j["status"] == "failed";
        return false;
    }));
    auto const jobs = test::status_json(folder)["jobs"];
    for (auto const& j : jobs)
        if (j["id"] == "ended") {
            EXPECT_EQ(j["error"], "it ended in the workspace");
        }
    EXPECT_EQ(ws.requests("POST", "/v1/helpers/self/jobs/ended/finish").size(), 0u);
    EXPECT_EQ(end(), EndCode::stopped);
    auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(log, "Job ended ended in the workspace while it ran here; its result was dropped."), 1u) << log;
}

TEST_F(Runner, RetriesAFinishOnlyForPassingFailures) {
    pair();
    ws.script("POST", "/v1/helpers/self/jobs/gw/finish", fakes::Scripted::detail(502, "Bad gateway"));
    ws.script("POST", "/v1/helpers/self/jobs/bad/finish", fakes::Scripted::detail(500, "boom"));
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    ws.add_job({{"id", "gw"}, {"title", "Gateway"}, {"action", "demo.a"}});
    ws.add_job({{"id", "bad"}, {"title", "Bad"}, {"action", "demo.b"}});
    ASSERT_TRUE(ws.wait_for_finish("gw", 20s));
    ASSERT_TRUE(ws.wait_for_requests("POST", "/v1/helpers/self/jobs/bad/finish", 1, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ws.requests("POST", "/v1/helpers/self/jobs/gw/finish").size(), 2u);
    EXPECT_EQ(ws.requests("POST", "/v1/helpers/self/jobs/bad/finish").size(), 1u);
    EXPECT_EQ(end(), EndCode::stopped);
    auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(log, "Could not report job gw yet (the workspace answered 502: Bad gateway); retrying."), 1u) << log;
    EXPECT_EQ(count_lines(log, "Could not report job bad: the workspace answered 500: boom"), 1u);
}

TEST_F(Runner, RidesOutAnOutageWithOneOfflineState) {
    pair();
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    ws.script("GET", "/v1/helpers/self/jobs/next", fakes::Scripted::detail(503, "down for a moment"), 4);
    EXPECT_TRUE(eventually([&] { return status_state(folder) == "offline"; }));
    EXPECT_EQ(test::status_json(folder)["message"], "the workspace answered 503: down for a moment");
    EXPECT_TRUE(online());
    EXPECT_EQ(end(), EndCode::stopped);
    auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(log, "the workspace answered 503: down for a moment. Retrying until the workspace answers."), 1u) << log;
    EXPECT_EQ(count_lines(log, "Back online."), 1u);
}

TEST_F(Runner, EndsRemovedWhenTheWorkspaceForgetsIt) {
    pair();
    start();
    ASSERT_TRUE(online());
    ws.remove_helper(helper_id);
    ASSERT_EQ(runner.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(runner.get(), EndCode::removed);
    auto status = test::status_json(folder);
    EXPECT_EQ(status["state"], "removed");
    EXPECT_EQ(status["message"], "The workspace removed this computer. Pair it again to use it.");
}

TEST_F(Runner, KeepsOutOfTheWayOfAnotherLiveProcess) {
    pair();
    struct Case {
        std::string state;
        std::uint64_t age;
        bool blocked;
    };
    Case const cases[] = {{"online", 40, true}, {"online", 50, false}, {"stopped", 0, false}};
    for (auto const& c : cases) {
        json::Value other{{"state", c.state},      {"name", "x"},   {"mode", "personal"}, {"workspace", ws.address()},
                          {"version", "0.2.27"},  {"apps", json::Value::array()},        {"app_list", json::Value::array()},
                          {"actions", json::Value::array()}, {"roots", json::Value::array()}, {"jobs", json::Value::array()},
                          {"message", ""},        {"pid", 1},      {"updated", unix_now() - c.age}};
        test::write_text(folder / "status.json", other.dump(2));
        auto const before = test::read_text(folder / "status.json");
        stop->store(false);
        start();
        if (c.blocked) {
            ASSERT_EQ(runner.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(runner.get(), EndCode::served_elsewhere);
            EXPECT_EQ(test::read_text(folder / "status.json"), before);
        } else {
            EXPECT_TRUE(online()) << c.state << c.age;
            EXPECT_EQ(end(), EndCode::stopped);
        }
    }
}

}  // namespace
}  // namespace palvenor::helper
