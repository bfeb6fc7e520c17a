// ctest-label: supervisor cli
// A person's chat with an agent on this computer, end to end as a new user meets it: the workspace
// simulator plays the web page, the helper is paired with it, Codex (the SDK test agent on node) is
// linked, Run my agents here is turned on and `run` hosts the agents.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helper/src/agents/lock.h"
#include "helper/src/home/home.h"
#include "helper/src/home/status.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/sdk_agent.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"
#include "test_support/sdk_agent.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The simulator, its report read line by line as it comes.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) {
        platform::ProcessOptions options;
        options.argv = {(fs::path(PALVENOR_BINARY_DIR) / "tests" / "palvenor-workspace-sim").string()};
        for (auto& a : args) options.argv.push_back(std::move(a));
        options.out = platform::Stdio::Pipe;
        options.err = platform::Stdio::Inherit;
        m_child.emplace(platform::spawn(options).value());
        m_reader = std::thread([this] {
            std::string line;
            for (char c = 0; ::read(m_child->stdout_fd(), &c, 1) == 1;) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                std::lock_guard lock(m_mutex);
                m_lines.push_back(std::move(line));
                line.clear();
            }
        });
    }
    ~Sim() {
        ::kill(m_child->pid(), SIGTERM);
        if (!m_child->wait_for(60s)) m_child->kill_and_reap();
        m_reader.join();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The index of the first line that is `line`, waiting for it at most `limit`; -1 when none came.
    long wait_for(std::string const& line, std::chrono::milliseconds limit = 60s) const {
        long at = -1;
        test::eventually([&] { return (at = index_of(line)) >= 0; }, limit);
        return at;
    }
    long index_of(std::string const& line) const {
        auto const all = lines();
        auto const it = std::ranges::find(all, line);
        return it == all.end() ? -1 : static_cast<long>(it - all.begin());
    }
    std::string address() const {
        std::string first;
        test::eventually([&] {
            auto const all = lines();
            if (!all.empty()) first = all.front();
            return !first.empty();
        }, 30s);
        return first;
    }
    std::string report() const {
        std::string out;
        for (auto const& l : lines()) out += l + "\n";
        return out;
    }

private:
    std::optional<platform::Child> m_child;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

enum class Answer { OnceTheGateOpens, Never };

std::vector<std::string> sim_args(Answer answer, fs::path const& gate) {
    std::vector<std::string> args{"--approve", "personal", "--report", "--chat", "turn-demo permission"};
    if (answer == Answer::OnceTheGateOpens) {
        for (auto const* a : {"--answer", "allow_once", "--answer-after"}) args.emplace_back(a);
        args.push_back(gate.string());
    }
    return args;
}

// A new user's computer: a helper home and an agent-host home of its own, and `codex-acp` on the PATH
// (the test agent, which notes each start's process id).
struct NewUser {
    test::TempDir home;
    test::TempDir agent_home;
    fs::path bin = home.path() / "bin";
    fs::path pids = home.path() / "adapter.pids";
    fs::path gate = home.path() / "answer-now";
    Sim sim;
    std::string address = sim.address();
    test::HelperEnv env{.home = home.path(),
                        .path_first = bin,
                        .extra = {{"PALVENOR_AGENT_HOST_HOME", agent_home.path().string()},
                                  {"PALVENOR_HELPER_TEST_PERIODS", "short"},
                                  {"PALVENOR_HELPER_SECRET_STORE", "file"}}};
    std::optional<platform::Child> run;

    // The person writes "turn-demo permission": the test agent says "first ", asks to edit a file,
    // says what it was answered and "second".
    explicit NewUser(Answer answer) : sim(sim_args(answer, gate)) {}
    ~NewUser() {
        if (run) {
            ::kill(run->pid(), SIGINT);
            if (!run->wait_for(60s)) run->kill_and_reap();
        }
    }
    fs::path folder() const { return helper::workspace_dir(home.path(), address).dir; }

    // Pairs, links Codex, turns the agents on, takes the step given (if any) and starts `run`; true once
    // the agents run here.
    bool start(std::function<void()> const& before_run = {}) {
        auto const paired = test::run_helper({"pair", address, "--no-browser", "--no-run"}, env, 30s);
        EXPECT_EQ(paired.status.code, 0) << paired.out << paired.err;
        test::write_sdk_agent_shim(bin / "codex-acp",
                                   fmt::format("echo $$ >> '{}'\n"
                                               "export ACP_TEST_OPTIONS='[{{\"optionId\":\"allow\",\"name\":\"Allow\",\"kind\":\"allow_once\"}},"
                                               "{{\"optionId\":\"deny\",\"name\":\"Deny\",\"kind\":\"reject_once\"}}]'\n",
                                               pids.string()));
        test::write_signed_in_tool(bin / "codex");
        auto const linked = test::run_helper({"agents", "link", "codex"}, env, 120s);
        EXPECT_EQ(linked.status.code, 0) << linked.err;
        EXPECT_EQ(test::without_start_wait(linked.out),
                  "Checking it is signed in...\nStarting its agent adapter...\nLinked. Your agents can run with it here.\n");
        auto const on = test::run_helper({"agents", "on"}, env);
        EXPECT_EQ(on.status.code, 0) << on.err;
        if (before_run) before_run();
        platform::ProcessOptions options;
        options.argv = {test::helper_program().string(), "run"};
        options.env = env.entries();
        options.out = platform::Stdio::Null;
        options.err = platform::Stdio::Null;
        run.emplace(platform::spawn(options).value());
        return test::eventually([&] {
            auto const status = helper::read_status(folder());
            return status && status->agents && status->agents->state == "running";
        });
    }
    std::optional<helper::AgentsStatus> agents() const {
        auto status = helper::read_status(folder());
        return status ? status->agents : std::nullopt;
    }
    std::vector<pid_t> adapters() const {
        std::vector<pid_t> out;
        std::ifstream in(pids);
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }
    // Ctrl-C of `run`: it ends stopped, with no agents lock and no test agent left.
    void stop_and_check() {
        ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
        auto const ended = run->wait_for(60s);
        ASSERT_TRUE(ended);
        run.reset();
        EXPECT_EQ(ended->code, 130);
        EXPECT_EQ(helper::read_status(folder())->state, "stopped");
        EXPECT_FALSE(fs::exists(helper::agents_lock_path(agent_home.path(), address)));
        // The stop is no failure of the host's parts.
        auto const log = test::read_text(home.path() / "helper.log");
        EXPECT_EQ(log.find("failed"), std::string::npos) << log;
        auto const started = adapters();
        EXPECT_GE(started.size(), 2u);  // the trial of `agents link`, then the host's
        EXPECT_TRUE(test::eventually([&] {
            return std::ranges::none_of(started, [](pid_t pid) { return ::kill(pid, 0) == 0; });
        }, 10s));
    }
};

constexpr char const* kReplyAfterApproval =
    R"(reply finished: "permission {\"outcome\":\"selected\",\"optionId\":\"allow\"}\n\nsecond")";

TEST(AgentsChat, APersonsMessageGetsTheStreamedReplyAnApprovalAnsweredOnceAndATitle) {
    NewUser user(Answer::OnceTheGateOpens);
    ASSERT_TRUE(user.start()) << test::read_text(user.home.path() / "helper.log");
    auto const asked = user.sim.wait_for(R"(approval: "Edit main.c")");
    ASSERT_GE(asked, 0) << user.sim.report() << test::read_text(user.home.path() / "helper.log");

    // While the turn awaits the person, the agents status counts it.
    ASSERT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 1; })) << user.sim.report();
    auto const status = test::run_helper({"agents", "status"}, user.env);
    EXPECT_EQ(status.status.code, 0);
    auto const device = user.agents()->device;
    EXPECT_TRUE(device.starts_with("c")) << device;
    EXPECT_TRUE(status.out.starts_with(fmt::format("{:<28} running here, 1 task(s) now (device {})\n\n", user.address, device)))
        << status.out;
    EXPECT_NE(status.out.find("\n  Codex        linked\n"), std::string::npos) << status.out;
    for (auto const* tool : {"\n  Claude Code  ", "\n  Cursor       ", "\n  Grok Build   ", "\n  Antigravity  "})
        EXPECT_NE(status.out.find(tool), std::string::npos) << tool << status.out;
    EXPECT_EQ(user.sim.index_of("answered: allow_once"), -1);

    test::write_file(user.gate, "");
    auto const answered = user.sim.wait_for("answered: allow_once");
    auto const decided = user.sim.wait_for("approval decided: apply");
    auto const finished = user.sim.wait_for(kReplyAfterApproval);
    auto const titled = user.sim.wait_for(R"(title: "turn-demo permission")");
    ASSERT_GE(finished, 0) << user.sim.report();
    EXPECT_GE(titled, 0) << user.sim.report();
    // In order: the first words, the question, the person's answer, the rest of the reply.
    auto const first = user.sim.index_of(R"(reply finished: "first ")");
    auto const streamed = user.sim.index_of(R"(reply streaming: "first ")");
    EXPECT_GE(first, 0) << user.sim.report();
    EXPECT_TRUE(streamed >= 0 && streamed < asked) << user.sim.report();
    EXPECT_LT(asked, answered);
    EXPECT_LT(answered, decided);
    EXPECT_LT(answered, finished);
    // The turn is over: nothing runs.
    EXPECT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 0; })) << user.sim.report();
    user.stop_and_check();
}

TEST(AgentsChat, ALinkedToolWhoseProgramIsGoneTellsThePersonInTheChat) {
    NewUser user(Answer::Never);
    ASSERT_TRUE(user.start([&] {
        fs::remove(user.bin / "codex-acp");
        // The adapter's package through npx is what the host falls back on: here npx has no network.
        test::write_file(user.bin / "npx", "#!/bin/sh\necho 'npx: offline' >&2\nexit 1\n", true);
    })) << test::read_text(user.home.path() / "helper.log");
    auto const noticed =
        user.sim.wait_for(R"(notice: "Could not reach your agent. Check that your computer is online and try again.")");
    ASSERT_GE(noticed, 0) << user.sim.report() << test::read_text(user.home.path() / "helper.log");
    EXPECT_EQ(user.sim.report().find("reply "), std::string::npos) << user.sim.report();
    // Nothing runs on: the claim ended with the notice.
    EXPECT_TRUE(test::eventually([&] { return user.agents() && user.agents()->tasks == 0; })) << user.sim.report();
}

TEST(AgentsChat, CtrlCOfRunMidTurnStopsAndLeavesNoLockAndNoAgent) {
    NewUser user(Answer::Never);
    ASSERT_TRUE(user.start()) << test::read_text(user.home.path() / "helper.log");
    ASSERT_GE(user.sim.wait_for(R"(approval: "Edit main.c")"), 0) << user.sim.report();
    user.stop_and_check();
    EXPECT_EQ(user.sim.index_of(kReplyAfterApproval), -1) << user.sim.report();
}

}  // namespace PALVENOR_TEST_UNIT
