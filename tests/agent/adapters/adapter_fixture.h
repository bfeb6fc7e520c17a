#pragma once
// A test bench for the adapter handling: an agent-host home, a folder of programs named like each
// brand's adapter that start the SDK test agent with their own cues, the agent state over them with
// shortened limits, and readers of what each program recorded (argv, environment, requests).
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/agent/programs.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::test {

// Shortened limits, still generous for a loaded machine (node takes a while to start there).
inline agent::AdapterLimits fast_limits() {
    agent::AdapterLimits l;
    l.init_check = std::chrono::seconds(30);
    l.init_silence = std::chrono::seconds(30);
    l.init_overall = std::chrono::seconds(60);
    l.session_request = std::chrono::seconds(20);
    l.session_close = std::chrono::seconds(5);
    l.grok_mcp = std::chrono::milliseconds(500);
    l.npm_query = std::chrono::seconds(60);
    l.setup.start_notice = std::chrono::minutes(10);  // no "still waiting" report unless a test asks for one
    return l;
}

// The helper's services as a test sets them.
struct FakeServices : agent::HelperServices {
    std::optional<std::string> gemini_key;
    agent::HostSettings settings;
    std::optional<std::string> workspace_gemini_key() override { return gemini_key; }
    agent::HostSettings host_settings() override { return settings; }
};

class AdapterBench {
public:
    explicit AdapterBench(agent::AdapterLimits limits = fast_limits()) : m_old_path(getenv_or("PATH")) {
        std::filesystem::create_directories(bin());
        // Programs are found in our folder (and the tool folders, which hold none of the adapters), with
        // no answer of an earlier bench kept.
        ::setenv("PATH", bin().c_str(), 1);
        agent::forget_program_cache();
        ::unsetenv("GEMINI_API_KEY");
        ::setenv("GROK_AUTH_PATH", (m_dir.path() / "grok-auth.json").c_str(), 1);
        auto [tx, rx] = agent::AgentEvents::make();
        events = std::move(rx);
        state = agent::new_agent_state(home(), std::move(tx), limits);
        services = std::make_shared<FakeServices>();
        state->services = services;
        HostLogs::get().take();
    }
    ~AdapterBench() {
        if (state) run(stop_all(state));
        // Nothing found in the bench's folder, which goes with it, answers a later lookup.
        ::setenv("PATH", m_old_path.c_str(), 1);
        agent::forget_program_cache();
    }

    // Program lookups keep their answers a few seconds: forgets them.
    void forget_lookups() { agent::forget_program_cache(); }

    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path bin() const { return m_dir.path() / "bin"; }
    std::filesystem::path dir() const { return m_dir.path(); }
    std::filesystem::path record_of(std::string const& name) const { return m_dir.path() / (name + ".record"); }

    // A program `name` in `folder` (default: the bin folder) that runs the test agent with `cues`.
    // `prelude`: shell lines run before the agent starts (its process and children stay in the group).
    std::filesystem::path shim(std::string const& name, std::map<std::string, std::string> const& cues = {},
                               std::optional<std::filesystem::path> folder = std::nullopt, std::string prelude = {}) {
        auto const at = (folder ? *folder : bin()) / name;
        std::string script = "export ACP_TEST_AS='" + name + "'\nexport ACP_TEST_RECORD='" + record_of(name).string() + "'\n";
        for (auto const& [k, v] : cues) script += "export " + k + "='" + v + "'\n";
        script += "echo $$ > '" + record_of(name).string() + ".pid'\n" + prelude;
        write_sdk_agent_shim(at, script);
        return at;
    }

    // The JSON lines a program recorded: its start line first, then one per request.
    std::vector<json::Value> records(std::string const& name) const {
        std::vector<json::Value> out;
        std::ifstream in(record_of(name));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(json::Value::parse(line));
        return out;
    }
    pid_t shim_pid(std::string const& name) const {
        std::ifstream in(record_of(name).string() + ".pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    std::vector<std::string> methods(std::string const& name) const {
        std::vector<std::string> out;
        for (auto const& r : records(name))
            if (r.contains("method")) out.push_back(r["method"].get<std::string>());
        return out;
    }
    std::vector<json::Value> starts(std::string const& name) const {
        std::vector<json::Value> out;
        for (auto const& r : records(name))
            if (r.contains("argv")) out.push_back(r);
        return out;
    }

    template <class T>
    T run(agent::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return run_async(io, std::move(task), limit);
    }

    static agent::Task<int> stop_all(agent::AgentStateHandle s);

    asio::io_context io;
    agent::AgentEvents::Receiver events;
    agent::AgentStateHandle state;
    std::shared_ptr<FakeServices> services;

private:
    static std::string getenv_or(char const* name) {
        char const* v = std::getenv(name);
        return v ? v : "";
    }
    TempDir m_dir;
    std::string m_old_path;
};

inline agent::Task<int> AdapterBench::stop_all(agent::AgentStateHandle s) {
    co_await agent::stop_all_adapters(*s);
    co_return 0;
}

}  // namespace palvenor::test
