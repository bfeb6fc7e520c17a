#pragma once
// What the session tests share on top of the adapter bench: opening a session with the workspace
// tools server, a copy of a session entry, the requests and notifications a program got exactly as
// they were sent, and killing an adapter.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "tests/agent/adapters/adapter_fixture.h"

namespace palvenor::test {

inline agent::NewSessionOptions session_options(agent::AgentSpec spec, std::optional<std::filesystem::path> folder) {
    agent::NewSessionOptions o;
    o.folder = std::move(folder);
    o.spec = std::move(spec);
    o.tools_url = "http://127.0.0.1:9/mcp";
    o.session_token = "pv_tok";
    o.tools_kind = "task";
    o.session_label = "s";
    return o;
}

inline std::string open_session(AdapterBench& bench, agent::AgentSpec spec) {
    auto opened = bench.run(agent::new_session(*bench.state, session_options(std::move(spec), bench.dir())));
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? (*opened)["session_id"].get<std::string>() : std::string();
}

inline agent::AdapterSession session_entry(agent::AgentStateHandle const& s, std::string const& id) {
    auto guard = s->adapter_lock.try_lock();
    return s->adapter_table.sessions.at(id);
}

// Every message the program read, exactly as sent (members in their order), oldest first.
inline std::vector<json::Value> raw_messages(AdapterBench const& bench, std::string const& program) {
    std::vector<json::Value> out;
    std::ifstream in(bench.record_of(program).string() + ".raw");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(json::Value::parse(line));
    return out;
}

// The params of every message of `method` the program read, in order.
inline std::vector<json::Value> sent_params(AdapterBench const& bench, std::string const& program,
                                            std::string const& method) {
    std::vector<json::Value> out;
    for (auto const& m : raw_messages(bench, program))
        if (m.contains("method") && m["method"] == method) out.push_back(m.contains("params") ? m["params"] : json::Value());
    return out;
}

// Kills the program's adapter process and waits until the host has seen it go.
inline void kill_adapter(AdapterBench& bench, std::string const& program, agent::AgentSpec const& spec) {
    std::shared_ptr<agent::RpcConn> conn;
    {
        auto guard = bench.state->adapter_lock.try_lock();
        ASSERT_TRUE(guard);
        conn = bench.state->adapter_table.adapters.at(spec)->conn;
    }
    ::kill(bench.shim_pid(program), SIGKILL);
    ASSERT_TRUE(run_until(bench.io, [&] { return !agent::rpc_alive(*conn); }, std::chrono::seconds(20)));
}

}  // namespace palvenor::test
