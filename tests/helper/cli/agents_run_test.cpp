// ctest-label: supervisor
// "Run my agents here" in real helper processes (`run`, `agents ...`) against the fake
// workspace with the records fake mounted on it, with short periods and the SDK test agent as the
// Codex adapter.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fakes/records.h"
#include "fakes/workspace.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/agents/lock.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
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
using fakes::FakeWorkspace;
using json::Value;
namespace fs = std::filesystem;

// A fake workspace whose sessions are records tokens of the records fake served beside it.
struct Workspace {
    FakeWorkspace ws;
    fakes::RecordsApi records;
    Workspace() {
        records.mount(ws.server());
        // The minter captures this, so a Workspace has to stay at one address for as long as its
        // fake server runs. Each session token comes from the records fake itself, for user-1 and
        // with an hour to live, which is far longer than a test takes.
        ws.set_session_minter([this](std::string const&) {
            return Value{{"token", records.mint_token("user-1", 3600s)}, {"user", "user-1"}};
        });
        ws.set_poll_hold(500ms);
    }
};

// One helper home paired with the workspace, and the agent-host home it shares with other homes.
struct Computer {
    test::TempDir home;
    // Comes from the caller rather than from the helper home. Two Computers given the same path
    // compete for one agents lock, and the takeover test depends on that.
    fs::path agent_home;
    fs::path folder;
    std::string helper_id;

    Computer(Workspace& w, fs::path agent_host_home, std::string const& secret, bool linked = true)
        : agent_home(std::move(agent_host_home)) {
        // The secret registered here is the one written to the secret file below, and the returned
        // id goes into the config, so a process started on this home is already paired and needs
        // no pair step.
        helper_id = w.ws.add_helper(secret);
        auto const dir = helper::workspace_dir(home.path(), w.ws.address());
        folder = dir.dir;
        fs::create_directories(dir.dir);
        helper::Config config{.workspace = w.ws.address(), .helper_id = helper_id, .name = "Desk", .mode = "personal",
                              .secret_store = "file"};
        EXPECT_TRUE(helper::save_config(dir.dir, config));
        EXPECT_TRUE(helper::write_secret_file(dir, secret));
        auto const shim = home.path() / "bin" / "codex-acp";
        // The extra shell line appends the adapter's process id to the pids file at each start, so
        // a test can later check whether that process is gone.
        test::write_sdk_agent_shim(shim, fmt::format("echo $$ >> '{}'\n", pids().string()));
        test::write_signed_in_tool(home.path() / "bin" / "codex");
        EXPECT_TRUE(helper::change_agents_config(home.path(), [&](helper::AgentsConfig& c) {
            c.linked.codex = linked;
            c.programs.codex_acp = shim.string();
            c.programs.codex_cli = (home.path() / "bin" / "codex").string();
            c.programs.claude_code = (home.path() / "none" / "claude").string();
            c.programs.cursor_cli = (home.path() / "none" / "agent").string();
            c.programs.grok_cli = (home.path() / "none" / "grok").string();
        }));
    }
    fs::path pids() const { return home.path() / "adapter.pids"; }
    // Both the long run and the one-shot commands take their environment from here, so they share
    // one agent-host home and the short periods.
    test::HelperEnv env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        extra.emplace_back("PALVENOR_AGENT_HOST_HOME", agent_home.string());
        extra.emplace_back("PALVENOR_HELPER_TEST_PERIODS", "short");
        extra.emplace_back("GEMINI_API_KEY", "");
        return {.home = home.path(), .extra = std::move(extra)};
    }
    // Output is discarded, so tests follow the process through its status file and helper.log. The
    // caller has to signal the child and wait for it.
    platform::Child start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) const {
        platform::ProcessOptions options;
        options.argv.push_back(test::helper_program().string());
        for (auto& a : args) options.argv.push_back(std::move(a));
        options.env = env(std::move(extra)).entries();
        options.out = platform::Stdio::Null;
        options.err = platform::Stdio::Null;
        return platform::spawn(options).value();
    }
    // Empty both when the status cannot be read and when it has no agents part. Dereference the
    // result only after agents_are has succeeded.
    std::optional<helper::AgentsStatus> agents() const {
        auto status = helper::read_status(folder);
        return status ? status->agents : std::nullopt;
    }
    // Polls until state and reason match in the same reading, for example "waiting" with "held". A
    // status that is not there yet counts as no match, so this can be called right after start.
    bool agents_are(std::string const& state, std::string const& reason, std::chrono::milliseconds limit = 60s) const {
        return test::eventually([&] {
            auto const a = agents();
            return a && a->state == state && a->reason == reason;
        }, limit);
    }
    std::string log() const { return test::read_text(home.path() / "helper.log"); }
    fs::path lock_file(std::string const& address) const { return helper::agents_lock_path(agent_home, address); }
};

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be empty,
// or the search would never move forward.
std::size_t count_of(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Signal 0 delivers nothing and only checks that the process can be signalled. The pid > 0 guard
// matters because kill takes 0 and negative numbers as process groups, so a pid that was never
// read would look alive.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(AgentsRun, AgentsOnDuringRunStartsThemAndCtrlCLeavesNothing) {
    Workspace w;
    test::TempDir agent_home;
    Computer c(w, agent_home.path(), "pvh_run");
    auto child = c.start({"run"});
    // Codex is already linked, so the switch is all that keeps the agents off. Waiting for "off"
    // first shows that the later start comes from the command.
    ASSERT_TRUE(c.agents_are("off", "off")) << c.log();

    auto const on = test::run_helper({"agents", "on"}, c.env());
    ASSERT_EQ(on.status.code, 0) << on.err;
    auto const t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.agents_are("running", ""));
    // Seen through the workspace's re-check signal, long before the next read of the switch (30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    auto const device = c.agents()->device;

    auto const status = test::run_helper({"agents", "status"}, c.env());
    EXPECT_EQ(status.status.code, 0);
    // The address is padded to 28 columns: one of 22 characters gets six blanks, then the literal
    // space. A longer one is not cut.
    EXPECT_EQ(status.out, fmt::format("{:<28} running here, 0 task(s) now (device {})\n"
                                      "\n"
                                      "  Claude Code  not on this computer\n"
                                      "  Codex        linked\n"
                                      "  Cursor       not on this computer\n"
                                      "  Grok Build   not on this computer\n"
                                      "  Antigravity  not on this computer\n",
                                      w.ws.address(), device));
    EXPECT_TRUE(fs::exists(c.lock_file(w.ws.address())));

    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    // The status, lock and log are checked only after the process has ended, when it can no longer
    // change them. The exit code 130 is 128 plus SIGINT's number, 2.
    auto const ended = child.wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 130);
    EXPECT_EQ(helper::read_status(c.folder)->state, "stopped");
    EXPECT_FALSE(fs::exists(c.lock_file(w.ws.address())));
    EXPECT_NE(c.log().find(fmt::format("Agents: running your agents on this computer (device {}).", device)),
              std::string::npos)
        << c.log();
}

TEST(AgentsRun, TwoHelpersOneHostsTheOtherWaitsAndTakesOverFromAKilledOne) {
    Workspace w;
    test::TempDir agent_home;
    Computer first(w, agent_home.path(), "pvh_first");
    Computer second(w, agent_home.path(), "pvh_second");
    // Both helpers are switched on before either runs. The first must be seen running before the
    // second starts, which settles who holds the lock.
    w.ws.set_helper_agents(first.helper_id, true);
    w.ws.set_helper_agents(second.helper_id, true);
    auto one = first.start({"run"});
    ASSERT_TRUE(first.agents_are("running", ""));
    auto two = second.start({"run"});
    ASSERT_TRUE(second.agents_are("waiting", "held"));
    EXPECT_EQ(second.agents()->message, "Another Palvenor Helper runs your agents on this computer.");
    // The second must go on writing its status while it waits. Once the stamp has advanced by at
    // least 2, a single log line shows that waiting does not repeat the message.
    auto const held_at = helper::read_status(second.folder)->updated;
    ASSERT_TRUE(test::eventually([&] { return helper::read_status(second.folder)->updated >= held_at + 2; }));
    EXPECT_EQ(count_of(second.log(), "Agents: Another Palvenor Helper runs your agents on this computer."), 1u)
        << second.log();
    EXPECT_TRUE(first.agents_are("running", ""));

    // SIGKILL cannot be caught, so the first helper gets no chance to remove its lock as it does
    // after Ctrl-C.
    ASSERT_EQ(::kill(one.pid(), SIGKILL), 0);
    ASSERT_TRUE(one.wait_for(60s));
    // The dead one's lock lapses; the second takes the agents over.
    ASSERT_TRUE(second.agents_are("running", ""));
    // The "running" state is the second helper's own report; the pid in the lock confirms that it
    // is really the holder.
    auto const holder = helper::read_agents_lock(agent_home.path(), w.ws.address());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(two.pid()));

    ASSERT_EQ(::kill(two.pid(), SIGINT), 0);
    ASSERT_TRUE(two.wait_for(60s));
}

TEST(AgentsCommands, LinkShowsItsStepsAndUnlinkClearsTheMark) {
    Workspace w;
    test::TempDir agent_home;
    // Starts unlinked, so the mark checked below can only come from the link command.
    Computer c(w, agent_home.path(), "pvh_link", false);
    auto const linked = test::run_helper({"agents", "link", "codex"}, c.env(), 120s);
    EXPECT_EQ(linked.status.code, 0) << linked.err;
    EXPECT_EQ(test::without_start_wait(linked.out),
              "Checking it is signed in...\nStarting its agent adapter...\nLinked. Your agents can run with it here.\n");
    EXPECT_TRUE(helper::load_agents_config(c.home.path()).linked.codex);
    // The trial adapter is gone with the command.
    std::ifstream in(c.pids());
    pid_t pid = 0;
    in >> pid;
    // The pid stays 0 if the adapter never wrote one. Without this check, the next one would pass
    // for an adapter that never started.
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(alive(pid));

    auto const unlinked = test::run_helper({"agents", "unlink", "codex"}, c.env());
    EXPECT_EQ(unlinked.status.code, 0);
    EXPECT_EQ(unlinked.out, "Unlinked. Your agents no longer run with it here.\n");
    EXPECT_FALSE(helper::load_agents_config(c.home.path()).linked.codex);
}

TEST(AgentsCommands, LinkJobsThroughARunAnswerOutputsOrRefusals) {
    Workspace w;
    test::TempDir agent_home;
    Computer c(w, agent_home.path(), "pvh_jobs", false);
    // Claude Code signed in, its adapter one that cannot start.
    auto const claude = c.home.path() / "bin" / "claude";
    // The script reports a signed-in account whatever its arguments, while /bin/false exits at
    // once with a failure. The sign-in check can therefore pass, leaving the adapter start as the
    // step that is refused.
    test::write_file(claude, "#!/bin/sh\necho '{\"loggedIn\": true}'\n", true);
    ASSERT_TRUE(helper::change_agents_config(c.home.path(), [&](helper::AgentsConfig& config) {
        config.programs.claude_acp = "/bin/false";
        config.programs.claude_code = claude.string();
    }));
    // Both jobs are queued before the helper starts, so it finds them waiting.
    w.ws.add_job(Value{{"id", "job-1"}, {"action", "agents.link"}, {"inputs", {{"tool", "codex"}}}});
    w.ws.add_job(Value{{"id", "job-2"}, {"action", "agents.link"}, {"inputs", {{"tool", "claude"}}}});
    auto child = c.start({"run"});
    auto const done = w.ws.wait_for_finish("job-1", 120s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "done") << done->dump();
    EXPECT_EQ((*done)["outputs"], (Value{{"tool", "codex"}, {"linked", true}}));
    std::vector<std::string> lines;
    // Progress without a message becomes an empty string, which would make the exact comparison
    // below fail instead of going unnoticed.
    for (auto const& p : w.ws.job_progress("job-1")) lines.push_back(p.value("message", ""));
    EXPECT_EQ(lines, (std::vector<std::string>{"checking_auth", "starting_adapter"}));

    auto const refused = w.ws.wait_for_finish("job-2", 120s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], "failed") << refused->dump();
    lines.clear();
    for (auto const& p : w.ws.job_progress("job-2")) lines.push_back(p.value("message", ""));
    // Must stop the test here, since back() on an empty vector is undefined. Only the last message
    // is compared, so the steps before the refusal are left open.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "refused:adapter_start_failed");
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    ASSERT_TRUE(child.wait_for(60s));
}

}  // namespace PALVENOR_TEST_UNIT
