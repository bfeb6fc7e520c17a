#pragma once
// A bench for tool setup: the adapter bench (its programs folder as the whole search path) with a home
// folder of its own for the tools' sign-in files, tool setup's periods shortened, stand-ins of the
// tools' own commands, real node, npm and npx when a test wants them, and the stages a preparation
// reports.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "helper/agent-host/src/tools/events.h"
#include "tests/agent/adapters/adapter_fixture.h"
#include "test_support/files.h"
#include "test_support/sdk_agent.h"

namespace palvenor::test {

inline agent::AdapterLimits tool_limits() {
    auto l = fast_limits();
    l.setup.npm_poll = std::chrono::milliseconds(50);
    l.setup.progress = std::chrono::milliseconds(100);
    l.setup.no_data = std::chrono::milliseconds(300);
    return l;
}

// What one preparation reported, in order.
class Stages {
public:
    struct Seen {
        std::string stage;
        json::Value detail;
        agent::Clock::time_point at;
    };
    agent::SharedProgress callback() {
        return std::make_shared<agent::SetupProgress const>([this](std::string const& stage, json::Value const& detail) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({stage, detail, agent::Clock::now()});
        });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // The stages with consecutive repeats folded, as a person sees them.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (auto const& s : seen())
            if (out.empty() || out.back() != s.stage) out.push_back(s.stage);
        return out;
    }
    // The reports of one stage.
    std::vector<Seen> of(std::string const& stage) {
        std::vector<Seen> out;
        for (auto const& s : seen())
            if (s.stage == stage) out.push_back(s);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

struct ToolBench {
    explicit ToolBench(agent::AdapterLimits limits = tool_limits()) : bench(limits) {}

    // Links to the real node, npm and npx in the programs folder.
    void real_node_tools() {
        for (auto const* tool : {"node", "npm", "npx"}) {
            auto real = platform::find_program(tool, std::string("/usr/local/bin:/usr/bin:/bin"));
            if (real) std::filesystem::create_symlink(*real, bench.bin() / tool);
        }
    }
    // A `codex` whose "login status" exits 0 (signed in) or 1.
    void codex(bool signed_in) {
        if (signed_in) write_signed_in_tool(bench.bin() / "codex");
        else write_file(bench.bin() / "codex", "#!/bin/sh\nexit 1\n", true);
    }
    std::filesystem::path home() const { return bench.home(); }

    AdapterBench bench;
    // The tools' files of this bench only.
    ScopedEnv profile{"HOME", bench.dir().c_str()};
    ScopedEnv codex_home{"CODEX_HOME", nullptr};
    ScopedEnv gemini_home{"GEMINI_HOME", nullptr};
    ScopedEnv google_key{"GOOGLE_API_KEY", nullptr};
};

}  // namespace palvenor::test
