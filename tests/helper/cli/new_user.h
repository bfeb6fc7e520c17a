#pragma once
// A new user's computer against the workspace simulator, end to end: the simulator plays the web page
// and the person in one chat, the helper is paired with it, Codex (the SDK test agent on node) is
// linked, Run my agents here is turned on and `run` hosts the agents.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helper/src/agents/lock.h"
#include "helper/src/home/home.h"
#include "helper/src/home/status.h"
#include "platform/json.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/sdk_agent.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

using namespace std::chrono_literals;

// The simulator, its report read line by line as it comes.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) {
        platform::ProcessOptions options;
        options.argv = {(std::filesystem::path(PALVENOR_BINARY_DIR) / "tests" / "palvenor-workspace-sim").string()};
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
    ~Sim() { finish(); }
    // Ends the simulator; its report is then whole (its last line says what the chat was left with).
    void finish() {
        if (!m_reader.joinable()) return;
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

// What the person writes and how they answer, and the cues the test agent is started with.
struct Chat {
    std::string text = "turn-demo permission";
    bool answer = false;  // answers "allow_once" once the user's gate file exists
    // Shell lines run first by the agent's start script (cues exported), each ending in a line feed.
    std::string cues;
    // When set, the reads of the person's message fail from its first claim until this file exists.
    std::string claim_reads_fail_until;
    // When set, the person writes `then` as a second message once the file `then_after` exists.
    std::string then;
    std::string then_after;
    std::size_t hosts = 1;           // the computers whose agents run before the chat is made
    bool unpinned = false;           // the chat is on no computer (else on the first of them to run)
    std::chrono::seconds active_ago{0};  // how much older than the chat its `last_active` is
};

inline std::vector<std::string> sim_args(Chat const& chat, std::filesystem::path const& gate) {
    std::vector<std::string> args{"--approve", "personal", "--report", "--chat", chat.text};
    if (chat.answer) {
        for (auto const* a : {"--answer", "allow_once", "--answer-after"}) args.emplace_back(a);
        args.push_back(gate.string());
    }
    if (!chat.claim_reads_fail_until.empty()) {
        args.emplace_back("--fail-claim-reads-until");
        args.push_back(chat.claim_reads_fail_until);
    }
    if (!chat.then.empty()) {
        for (auto const* a : {"--then", chat.then.c_str(), "--then-after", chat.then_after.c_str()}) args.emplace_back(a);
    }
    if (chat.hosts != 1) {
        args.emplace_back("--hosts");
        args.push_back(std::to_string(chat.hosts));
    }
    if (chat.unpinned) args.emplace_back("--unpinned");
    if (chat.active_ago.count() != 0) {
        args.emplace_back("--thread-active-ago");
        args.push_back(std::to_string(chat.active_ago.count()));
    }
    return args;
}

// What the helpers wrote into the person's messages, as the simulator's report has it: each write's
// message text, method and body.
struct PersonsWrite {
    std::string message;
    std::string method;
    json::Value body;
};
inline std::vector<PersonsWrite> persons_writes(std::vector<std::string> const& lines) {
    std::string_view const prefix = "person's message written: ";
    std::vector<PersonsWrite> out;
    for (auto const& line : lines) {
        if (!line.starts_with(prefix)) continue;
        auto const write = json::Value::parse(line.substr(prefix.size()), nullptr, false);
        out.push_back({std::string(json::text_or_empty(write, "message")), std::string(json::text_or_empty(write, "method")),
                       json::member_or_null(write, "body")});
    }
    return out;
}
// The person's messages as the workspace held them at the simulator's end.
inline std::vector<json::Value> persons_records(std::vector<std::string> const& lines) {
    std::string_view const prefix = "person's message stored: ";
    std::vector<json::Value> out;
    for (auto const& line : lines)
        if (line.starts_with(prefix)) out.push_back(json::Value::parse(line.substr(prefix.size()), nullptr, false));
    return out;
}
// Why a helper's write of a person's message is more than its `extra` with the relay's own fields (the
// claim, the queue's `when_busy` and `queued`, `placement`, `relay_context`, `staged_path`); "" when it
// is not.
inline std::string beyond_relay_fields(PersonsWrite const& write) {
    if (write.method != "PATCH") return "a " + write.method;
    if (!write.body.is_object()) return "a body that is no object";
    for (auto const& [key, value] : write.body.items())
        if (key != "extra") return "the member " + key;
    auto const& extra = json::member_or_null(write.body, "extra");
    if (!extra.is_object()) return write.body.contains("extra") ? "an `extra` that is no object" : "";
    static constexpr std::string_view kRelay[] = {"relay_claim", "when_busy", "queued", "placement", "relay_context",
                                                  "staged_path"};
    for (auto const& [key, value] : extra.items())
        if (std::ranges::find(kRelay, key) == std::end(kRelay)) return "`extra`'s member " + key;
    return {};
}

// Checks that the helpers wrote the person's messages with `extra` alone, holding only the relay's own
// fields, and that the workspace holds them with no computer's `device`; prints the writes (`log` says
// more when one fails).
inline void expect_persons_messages_kept(std::vector<std::string> const& lines, std::string const& log) {
    auto const writes = persons_writes(lines);
    for (auto const& w : writes) {
        std::cout << fmt::format("written into the person's message {}: {} {}\n", json::Value(w.message).dump(), w.method,
                                 w.body.dump());
        auto const beyond = beyond_relay_fields(w);
        EXPECT_EQ(beyond, "") << w.method << " " << w.body.dump() << "\n" << log;
    }
    auto const stored = persons_records(lines);
    EXPECT_FALSE(stored.empty()) << log;
    for (auto const& record : stored) {
        std::cout << "the person's message as the workspace holds it: " << record.dump() << "\n";
        EXPECT_EQ(json::text_or_empty(record, "device"), "") << record.dump() << "\n" << log;
    }
}

// The texts of the prompts the test agent recorded in `requests` (its ACP_TEST_RECORD file) from byte
// `from` on, each prompt's text blocks joined.
inline std::vector<std::string> recorded_prompts(std::filesystem::path const& requests, std::size_t from = 0) {
    std::vector<std::string> prompts;
    auto const text = test::read_text(requests);
    for (auto const& line : test::lines_of(from < text.size() ? text.substr(from) : std::string())) {
        auto const request = json::Value::parse(line, nullptr, false);
        if (json::text_or_empty(request, "method") != "session/prompt") continue;
        std::string joined;
        for (auto const& block : json::member_or_null(json::member_or_null(request, "params"), "prompt"))
            joined += json::text_or_empty(block, "text");
        prompts.push_back(std::move(joined));
    }
    return prompts;
}

// How many of the prompts hold `text`.
inline std::size_t prompts_holding(std::vector<std::string> const& prompts, std::string const& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(prompts, [&](std::string const& p) { return p.find(text) != std::string::npos; }));
}

// Whether the first computer's test agent (recording in `first`) rather than the other's (recording in
// `other`) is the one prompted with `text`; none when neither was within `limit`.
inline std::optional<bool> first_prompted_with(std::string const& text, std::filesystem::path const& first,
                                               std::filesystem::path const& other, std::chrono::milliseconds limit) {
    std::optional<bool> found;
    test::eventually([&] {
        if (prompts_holding(recorded_prompts(first), text) > 0) found = true;
        else if (prompts_holding(recorded_prompts(other), text) > 0) found = false;
        return found.has_value();
    }, limit);
    return found;
}

// A new user's computer: a helper home and an agent-host home of its own, and `codex-acp` on the PATH
// (the test agent, which notes each start's process id).
struct NewUser {
    test::TempDir home;
    test::TempDir agent_home;
    std::filesystem::path bin = home.path() / "bin";
    std::filesystem::path pids = home.path() / "adapter.pids";
    std::filesystem::path gate = home.path() / "answer-now";
    std::optional<Sim> own_sim;  // none when the simulator is another computer's
    Sim& sim;
    std::string address = sim.address();
    test::HelperEnv env{.home = home.path(),
                        .path_first = bin,
                        .extra = {{"PALVENOR_AGENT_HOST_HOME", agent_home.path().string()},
                                  {"PALVENOR_HELPER_TEST_PERIODS", "short"},
                                  {"PALVENOR_HELPER_SECRET_STORE", "file"}}};
    std::optional<platform::Child> run;

    // With the chat's "turn-demo permission" the test agent says "first ", asks to edit a file, says
    // what it was answered and "second".
    explicit NewUser(Chat chat = {})
        : own_sim(std::in_place, sim_args(chat, gate)), sim(*own_sim), m_cues(std::move(chat.cues)) {}
    // Another of the person's computers, paired with the simulator of `first`; its test agent gets `cues`.
    NewUser(NewUser& first, std::string cues) : sim(first.sim), m_cues(std::move(cues)) {}
    ~NewUser() {
        if (run) {
            ::kill(run->pid(), SIGINT);
            if (!run->wait_for(60s)) run->kill_and_reap();
        }
    }
    std::filesystem::path folder() const { return helper::workspace_dir(home.path(), address).dir; }
    // Ends the run as a person's Ctrl-C does; true once it ended within a minute.
    bool end_run() {
        if (!run) return true;
        bool const sent = ::kill(run->pid(), SIGINT) == 0;
        bool const ended = run->wait_for(60s).has_value();
        run.reset();
        return sent && ended;
    }

    // Pairs, links Codex, turns the agents on, takes the step given (if any) and starts `run`; true once
    // the agents run here.
    bool start(std::function<void()> const& before_run = {}) {
        auto const paired = test::run_helper({"pair", address, "--no-browser", "--no-run"}, env, 30s);
        EXPECT_EQ(paired.status.code, 0) << paired.out << paired.err;
        test::write_sdk_agent_shim(bin / "codex-acp",
                                   fmt::format("echo $$ >> '{}'\n"
                                               "export ACP_TEST_OPTIONS='[{{\"optionId\":\"allow\",\"name\":\"Allow\",\"kind\":\"allow_once\"}},"
                                               "{{\"optionId\":\"deny\",\"name\":\"Deny\",\"kind\":\"reject_once\"}}]'\n{}",
                                               pids.string(), m_cues));
        test::write_signed_in_tool(bin / "codex");
        auto const linked = test::run_helper({"agents", "link", "codex"}, env, 120s);
        EXPECT_EQ(linked.status.code, 0) << linked.err;
        EXPECT_EQ(test::without_start_wait(linked.out),
                  "Checking it is signed in...\nStarting its agent adapter...\nLinked. Your agents can run with it here.\n");
        auto const on = test::run_helper({"agents", "on"}, env);
        EXPECT_EQ(on.status.code, 0) << on.err;
        if (before_run) before_run();
        return start_run();
    }
    // Starts `run`; true once the agents run here.
    bool start_run() {
        platform::ProcessOptions options;
        options.argv = {test::helper_program().string(), "run"};
        options.env = env.entries();
        options.out = platform::Stdio::Null;
        options.err = platform::Stdio::Inherit;  // what ends it with an error shows with the test's output
        run.emplace(platform::spawn(options).value());
        return agents_in_state("running");
    }
    // Starts `run` again after one was killed: a new run refuses to start while the killed one's status
    // is fresh; true once one started and is the status file's run with its agents running.
    bool start_again() {
        return test::eventually([&] {
            if (run && run->wait_for(0ms)) run.reset();
            if (!run) start_run();
            auto const status = helper::read_status(folder());
            return status && status->pid == static_cast<std::uint32_t>(run->pid()) && status->agents &&
                   status->agents->state == "running";
        }, 180s);
    }
    // True once the status file's agents state is `state`.
    bool agents_in_state(std::string const& state) const {
        return test::eventually([&] {
            auto const status = helper::read_status(folder());
            return status && status->agents && status->agents->state == state;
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
        EXPECT_FALSE(std::filesystem::exists(helper::agents_lock_path(agent_home.path(), address)));
        // The stop is no failure of the host's parts.
        auto const log = test::read_text(home.path() / "helper.log");
        EXPECT_EQ(log.find("failed"), std::string::npos) << log;
        auto const started = adapters();
        EXPECT_GE(started.size(), 2u);  // the trial of `agents link`, then the host's
        EXPECT_TRUE(test::eventually([&] {
            return std::ranges::none_of(started, [](pid_t pid) { return ::kill(pid, 0) == 0; });
        }, 10s));
    }

private:
    std::string m_cues;
};

// The simulator's report and the logs of the person's two computers.
inline std::string report_and_logs(NewUser const& first, NewUser const& other) {
    return first.sim.report() + "--- first computer:\n" + test::read_text(first.home.path() / "helper.log") +
           "--- other computer:\n" + test::read_text(other.home.path() / "helper.log");
}

}  // namespace palvenor::test
