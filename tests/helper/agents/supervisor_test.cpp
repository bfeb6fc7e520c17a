// ctest-label: supervisor
// The agents supervisor in this process against the fake workspace with the records fake mounted
// on it: the switch, the agent settings and the Gemini key of the self answer, the lock, the host's
// start and stop, and what the status and the log say.
#include "helper/src/agents/supervisor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fakes/records.h"
#include "fakes/workspace.h"
#include "helper/src/agents/agents.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/agents/linking.h"
#include "helper/src/home/registries.h"
#include "helper/src/agents/host_services.h"
#include "helper/src/agents/tokens.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "test_support/files.h"
#include "test_support/sdk_agent.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using json::Value;

// One log for the tests of this file, opened again when another test opened another meanwhile.
fs::path log_home() {
    // Static, so the folder outlives the single tests and the log in it can stay open between
    // them. The log is shared by the whole process, hence the comparison of its path on each call.
    static test::TempDir dir;
    if (log_path() != dir.path() / kLogFile) {
        forget_log();
        open_log(dir.path(), Quiet::Yes);
    }
    return dir.path();
}

std::string log_text_now() {
    std::ifstream in(log_home() / kLogFile);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa", at 0 and at 2. The part must
// not be empty, or the search would find the same place again without end.
std::size_t count_of(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Starts from the short limits but puts the repeated read far off, so a test can count reads and
// knows what caused each.
SupervisorLimits quick() {
    auto l = short_supervisor_limits();
    l.reread = 30s;  // reads come from refresh requests and first rounds only
    return l;
}

// Holds all that one supervisor needs: its own home, a separate agent home, a fake workspace with
// a registered helper, and the thread itself. A test sets up the workspace and the tools first,
// calls start, and then watches the status, the log and the lock file.
struct Bench {
    test::TempDir home;
    test::TempDir agent_home;
    FakeWorkspace ws;
    fakes::RecordsApi records;
    std::string const secret = "pvh_agents";
    std::string helper_id;
    Config config;
    fs::path folder;
    // Shared with the status and the supervisor thread. Setting it is how a test, or the
    // destructor, asks the thread to end.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LiveStatus> status;
    std::thread thread;
    std::size_t log_start = 0;

    Bench() {
        // The log has to be open before anything here can write a line to it.
        log_home();
        records.mount(ws.server());
        // The tokens come from the records fake mounted on the same server, which is the side the
        // host later shows them to.
        ws.set_session_minter([this](std::string const&) {
            return Value{{"token", records.mint_token("user-1", 3600s)}, {"user", "user-1"}};
        });
        ::setenv("PALVENOR_AGENT_HOST_HOME", agent_home.path().c_str(), 1);
        helper_id = ws.add_helper(secret);
        config = Config{.workspace = ws.address(), .helper_id = helper_id, .name = "Desk", .mode = "personal",
                        .secret_store = "file"};
        // The last part of this folder's name also serves as the workspace key given to the
        // supervisor.
        folder = workspace_dir(home.path(), ws.address()).dir;
        fs::create_directories(folder);
        status = status_begin(folder, Status{.state = "online", .workspace = ws.address()}, stop);
        // The log is shared by the tests of this file, so the place where this bench begins is
        // noted and earlier lines are left out of its checks.
        log_start = log_text_now().size();
    }
    ~Bench() {
        // The thread uses the homes and the fake workspace, so it must have ended before the
        // members are destroyed. A std::thread that is still joinable when destroyed would also
        // end the process. The check covers tests that have joined it themselves.
        stop->store(true);
        if (thread.joinable()) thread.join();
        ::unsetenv("PALVENOR_AGENT_HOST_HOME");
    }

    void start(SupervisorLimits limits = quick()) {
        thread = start_agents_thread(AgentsStart{.home = home.path(),
                                                 .workspace_key = folder.filename().string(),
                                                 .config = config,
                                                 .secret = secret,
                                                 .stop = stop,
                                                 .status = status,
                                                 .limits = limits});
    }
    // The test agent as this computer's Codex adapter, linked or not.
    void codex(bool linked) {
        auto const shim = home.path() / "bin" / "codex-acp";
        test::write_sdk_agent_shim(shim);
        // The change is saved in the agents config of this home, where the supervisor finds both
        // the program and the link.
        ASSERT_TRUE(change_agents_config(home.path(), [&](AgentsConfig& c) {
            c.programs.codex_acp = shim.string();
            c.linked.codex = linked;
        }));
    }
    // Empty until the supervisor has written its first agents status, so the tests wait with
    // agents_are before they read a field.
    std::optional<AgentsStatus> agents() const { return status_snapshot(*status).agents; }
    // Polls until state and reason match in the same snapshot, since the supervisor writes its
    // status from its own thread.
    bool agents_are(std::string const& state, std::string const& reason, std::chrono::milliseconds limit = 60s) const {
        return test::eventually([&] {
            auto const a = agents();
            return a && a->state == state && a->reason == reason;
        }, limit);
    }
    std::string log() const { return log_text_now().substr(log_start); }
    bool logged(std::string const& part, std::chrono::milliseconds limit = 60s) const {
        return test::eventually([&] { return log().find(part) != std::string::npos; }, limit);
    }
    // The lock lies in the agent home, not in the helper's home, so it is found by each helper
    // that uses the same agent home.
    fs::path lock_file() const { return agents_lock_path(agent_home.path(), ws.address()); }
    // Whether the running host is registered, with its live sessions and its runtime for the tray.
    bool registered() const {
        for (auto const& [workspace, handle] : list_agents_handles())
            if (workspace == ws.address()) return handle.live && handle.executor;
        return false;
    }
};

TEST(Supervisor, OffRunningNoToolsOffWithItsLogLines) {
    Bench b;
    b.codex(true);
    b.start();
    ASSERT_TRUE(b.agents_are("off", "off"));
    EXPECT_EQ(b.agents()->message, "Run my agents here is off.");
    ASSERT_TRUE(b.logged("Agents: Run my agents here is off."));
    // The device id is known even while the switch is off. It is kept here to compare it with the
    // line logged once the host runs.
    auto const device = b.agents()->device;
    EXPECT_EQ(device.size(), 17u);
    EXPECT_EQ(device[0], 'c');

    b.ws.set_helper_agents(b.helper_id, true);
    // The next regular read is 30 s away, so the request is what makes the supervisor see the
    // switch in good time.
    request_agents_refresh(b.ws.address());
    ASSERT_TRUE(b.agents_are("running", ""));
    EXPECT_EQ(b.agents()->tasks, 0u);
    EXPECT_TRUE(b.logged(fmt::format("Agents: running your agents on this computer (device {}).", device)));
    EXPECT_TRUE(b.registered());
    auto const holder = read_agents_lock(b.agent_home.path(), b.ws.address());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(holder->app, "helper");

    // The two-argument function from the linking header, not the system call of the same name. No
    // refresh is requested: the link is part of the local config, which the supervisor notices by
    // itself.
    ASSERT_TRUE(unlink(b.home.path(), "codex"));
    ASSERT_TRUE(b.agents_are("waiting", "no_tools"));
    EXPECT_EQ(b.agents()->message, "Link a coding tool to run your agents here.");
    EXPECT_TRUE(b.registered());  // the host keeps running

    b.ws.set_helper_agents(b.helper_id, false);
    request_agents_refresh(b.ws.address());
    ASSERT_TRUE(b.logged("Agents: stopping (off)."));
    ASSERT_TRUE(b.agents_are("off", "off"));
    EXPECT_FALSE(b.registered());
    EXPECT_EQ(running_agent_tasks(), 0u);
    // An orderly stop gives the lock back at once, so another process need not wait for the record
    // to lapse.
    EXPECT_FALSE(fs::exists(b.lock_file()));
    // The off message was the last one logged before the host ran, so it is not logged again.
    EXPECT_EQ(count_of(b.log(), "Agents: Run my agents here is off."), 1u) << b.log();
}

TEST(Supervisor, KeepsTheWorkspacesSettingsAndGeminiKey) {
    Bench b;
    // The settings and the key arrive with the same answer as the switch, and they are stored even
    // though the switch is off and no host runs.
    b.ws.set_agent_settings(b.helper_id, Value{{"clone_roots", {"/src"}}, {"task_limit", 3}, {"keep_awake", false}});
    b.ws.set_gemini_key(Value("gk-1"));
    b.start();
    ASSERT_TRUE(b.agents_are("off", "off"));
    auto const settings = load_workspace_settings(b.home.path(), b.ws.address());
    EXPECT_EQ(settings.task_limit, 3u);
    EXPECT_EQ(settings.clone_roots, std::vector<std::string>{"/src"});
    EXPECT_FALSE(settings.keep_awake);
    auto services = new_workspace_services(b.home.path(), b.config);
    EXPECT_EQ(services->workspace_gemini_key(), "gk-1");
    // An empty key removes it; a key of another type leaves it alone.
    b.ws.set_gemini_key(Value(7));
    request_agents_refresh(b.ws.address());
    // The start made the first read, so the second one is the read that meets the number. Without
    // this wait the empty key could replace it before it was served.
    ASSERT_TRUE(b.ws.wait_for_requests("GET", "/v1/helpers/self", 2, 60s));
    b.ws.set_gemini_key(Value(""));
    request_agents_refresh(b.ws.address());
    // Polled, because a request the server has seen may not have been worked through by the
    // supervisor yet.
    ASSERT_TRUE(test::eventually([&] { return !services->workspace_gemini_key(); }));
    EXPECT_EQ(b.log().find("Gemini"), std::string::npos);
    EXPECT_EQ(b.log().find("gk-1"), std::string::npos);
}

TEST(Supervisor, AnUnreachableWorkspaceAtStartIsAnErrorUntilTheFirstRead) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    // These answers break off in the middle of the body, so the read fails although the status is
    // 200.
    b.ws.script("GET", "/v1/helpers/self", fakes::Scripted{.status = 200, .body = R"({"helper":)", .drop = true}, 3);
    b.start();
    // As long as no read has succeeded the switch is unknown, so the state is an error and not
    // off. The log is checked for the same at the end.
    ASSERT_TRUE(b.agents_are("waiting", "error"));
    EXPECT_TRUE(b.agents()->message.starts_with("could not reach the workspace: ")) << b.agents()->message;
    EXPECT_TRUE(b.logged("Agents: could not read Run my agents here: could not reach the workspace: "));
    ASSERT_TRUE(b.agents_are("running", ""));
    EXPECT_EQ(b.log().find("Run my agents here is off."), std::string::npos) << b.log();
}

TEST(Supervisor, AnAgentsOffAnswerWritesNothingThatRound) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    // The self answer still says that agents are on, so the off state below can only come from
    // this refusal of a session.
    b.ws.script("POST", "/v1/helpers/self/session",
                fakes::Scripted::json(403, Value{{"detail", {{"code", "agents_off"}, {"message", "off"}}}}));
    auto limits = quick();
    // The longer round leaves time to see that no status has been written between the refusal and
    // the next round.
    limits.round = 3s;
    b.start(limits);
    ASSERT_TRUE(b.ws.wait_for_requests("POST", "/v1/helpers/self/session", 1, 60s));
    EXPECT_FALSE(b.agents().has_value());  // nothing in the round that got the answer
    ASSERT_TRUE(b.agents_are("off", "off"));
    EXPECT_EQ(b.log().find("could not start"), std::string::npos) << b.log();
    EXPECT_EQ(b.ws.requests("GET", "/v1/helpers/self").size(), 1u);  // off without asking again
    EXPECT_TRUE(fs::exists(b.lock_file()));  // left to go stale
}

TEST(Supervisor, SeesARefreshAndAStopWithinAQuarterSecond) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    SupervisorLimits limits;  // a round every 10 s, a read every 30 s, a look every 250 ms
    b.start(limits);
    ASSERT_TRUE(b.agents_are("running", ""));
    // The fake counts from its start, so the reads made so far are the base for the wait below.
    auto const reads = b.ws.requests("GET", "/v1/helpers/self").size();
    auto t0 = std::chrono::steady_clock::now();
    request_agents_refresh(b.ws.address());
    ASSERT_TRUE(b.ws.wait_for_requests("GET", "/v1/helpers/self", reads + 1, 60s));
    // Well below the 10 s round, so the test passes only if the request is noticed between two
    // rounds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    t0 = std::chrono::steady_clock::now();
    b.stop->store(true);
    // Joined here to measure how long the stop takes. The destructor then finds nothing left to
    // join.
    b.thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(b.registered());
    EXPECT_EQ(running_agent_tasks(), 0u);
    EXPECT_FALSE(fs::exists(b.lock_file()));
    EXPECT_EQ(b.agents()->state, "running");  // the supervisor's end writes no status
}

TEST(Supervisor, ALockHeldElsewhereIsWaitingHeld) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    // A live record of another process.
    auto const other = Holder{.app = "helper", .pid = 1, .at = static_cast<std::uint64_t>(std::time(nullptr))};
    test::write_file(b.lock_file(), holder_text(other));
    auto limits = quick();
    // The record is stamped once and not renewed, so it needs a long enough life to count as live
    // for the whole test.
    limits.lock.live = 45s;
    b.start(limits);
    ASSERT_TRUE(b.agents_are("waiting", "held"));
    EXPECT_EQ(b.agents()->message, "Another Palvenor Helper runs your agents on this computer.");
    EXPECT_TRUE(b.logged("Agents: Another Palvenor Helper runs your agents on this computer."));
    EXPECT_FALSE(b.registered());
    // The comparison includes the time, so it also shows that the waiting supervisor did not
    // refresh the other holder's record.
    EXPECT_EQ(read_agents_lock(b.agent_home.path(), b.ws.address()), other);
}

TEST(Supervisor, ALockThatCannotBeRenewedStopsTheHost) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    b.start();
    ASSERT_TRUE(b.agents_are("running", ""));
    // A folder where the renewal writes its temporary file: the lock cannot be written.
    auto const blocker = b.agent_home.path() / fmt::format(".{}.{}", b.lock_file().filename().string(), ::getpid());
    // The inner folder makes the blocker non-empty, so a plain remove or a rename over it fails as
    // well as opening it for writing.
    fs::create_directories(blocker / "inside");
    ASSERT_TRUE(b.logged("Agents: stopping: could not take the agents lock: "));
    ASSERT_TRUE(b.agents_are("waiting", "error"));
    EXPECT_TRUE(b.agents()->message.starts_with("could not take the agents lock: ")) << b.agents()->message;
    // A host must not go on without a lock it can renew, since its record would lapse and another
    // process could start a second host.
    EXPECT_FALSE(b.registered());
    EXPECT_FALSE(read_agents_lock(b.agent_home.path(), b.ws.address()));
    // Once the way is free a later round takes the lock and starts the host again, with no new
    // supervisor needed.
    fs::remove_all(blocker);
    ASSERT_TRUE(b.agents_are("running", ""));
}

TEST(Supervisor, ALockTakenByAnotherProcessStopsTheHost) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    auto limits = quick();
    limits.lock.live = 45s;
    b.start(limits);
    ASSERT_TRUE(b.agents_are("running", ""));
    auto const other = Holder{.app = "helper", .pid = 1, .at = static_cast<std::uint64_t>(std::time(nullptr))};
    // Overwrites the running host's own record with a live one of another pid, so the supervisor
    // meets a different holder when it next renews.
    test::write_file(b.lock_file(), holder_text(other));
    ASSERT_TRUE(b.logged("Agents: stopping (held)."));
    ASSERT_TRUE(b.agents_are("waiting", "held"));
    EXPECT_FALSE(b.registered());
    EXPECT_EQ(read_agents_lock(b.agent_home.path(), b.ws.address()), other);  // theirs, untouched
}

TEST(Supervisor, TheProcessEndStopsEverySupervisorFirst) {
    Bench b;
    b.codex(true);
    b.ws.set_helper_agents(b.helper_id, true);
    SupervisorLimits limits;  // rounds of 10 s: only the end's own signal stops it in time
    b.start(limits);
    ASSERT_TRUE(b.agents_are("running", ""));
    ASSERT_TRUE(b.registered());
    auto const t0 = std::chrono::steady_clock::now();
    // The 30 s are the longest it may take. The check below wants it done within 5 s, half a
    // round, so waiting for the next round would fail.
    stop_agents_supervisors(std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(b.registered());
    EXPECT_FALSE(fs::exists(b.lock_file()));
    EXPECT_FALSE(b.stop->load());  // the runner's own flag is the runner's
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::helper
