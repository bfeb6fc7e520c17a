/*
 * Runs an agent host inside one test process, with a single io_context driving the host, the
 * client and the test's own tasks. The constructor starts the fake, connects the client to it and
 * points the settings at the adapter script. inputs() and limits() then give a test parts it can
 * alter before start_host, and start() takes them as they are. Both run() and start() block while
 * they drive the context, so the host's tasks move on only while a test runs it. The host shares
 * the bench's TestContext, so a test can change settings or tokens through it.
 */
#pragma once
// A bench for the agent host: the fake records API with a signed-in user, the records client over it,
// the helper's services as a test sets them, and an adapter program that starts the SDK test agent
// under node (set as the Claude adapter's path).
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/records.h"
#include "helper/agent-host/src/host/start.h"
#include "test_support/files.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"
#include "test_support/temp_dir.h"
#include "tests/agent/adapters/adapter_fixture.h"

namespace palvenor::test {

struct TestContext : agent::HelperServices {
    agent::HostSettings settings;
    std::string machine = "test-machine";
    std::uint32_t elsewhere = 0;
    std::optional<std::string> workspace_gemini_key() override { return std::nullopt; }
    agent::HostSettings host_settings() override { return settings; }
    std::string machine_name() override { return machine; }
    std::uint32_t tasks_elsewhere() override { return elsewhere; }
    // The agents' tokens, as the helper keeps them: "{workspace} {agent id}" -> token.
    std::map<std::string, std::string> tokens;
    // Looks up with find, not the index operator, so asking about an unknown agent leaves no empty
    // token behind.
    std::optional<std::string> agent_token(std::string const& workspace, std::string const& agent_id) override {
        auto it = tokens.find(workspace + " " + agent_id);
        if (it == tokens.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, Error> store_agent_token(std::string const& workspace, std::string const& agent_id,
                                                 std::string const& token) override {
        // A second store for the same pair replaces the first token.
        tokens[workspace + " " + agent_id] = token;
        return {};
    }
    void forget_agent_token(std::string const& workspace, std::string const& agent_id) override {
        tokens.erase(workspace + " " + agent_id);
    }
};

class HostBench {
public:
    // `address`: where the records client goes (default: the fake).
    explicit HostBench(std::optional<std::string> address = std::nullopt) {
        // The source and the default address below both come from this API, so it starts first.
        api.start();
        source = std::make_shared<TestSource>(api);
        using namespace std::chrono_literals;
        auto made = run_async(io, agent::pb_connect(address ? *address : api.base_url(), source,
                                                    agent::PbLimits{.connect = 3000ms, .exchange = 10000ms}));
        // value() throws when the connect failed, which ends the test here instead of going on
        // with a null client.
        records = made.value();
        context = std::make_shared<TestContext>();
        auto const adapter = m_dir.path() / "bin" / "test-claude-acp";
        // The added shell line appends the script's process id, one line for each start.
        write_sdk_agent_shim(adapter, "echo $$ >> '" + pid_file().string() + "'\n");
        context->settings.programs.claude_acp = adapter.string();
        // Drops the lines logged before this bench, so a test reads its own.
        HostLogs::get().take();
    }

    agent::HostStartInputs inputs() {
        agent::HostStartInputs in;
        in.device_id = "device-1";
        in.agent_dir = m_dir.path() / "agents";
        in.app_kind = "helper";
        in.helper_id = "helper-1";
        in.records = records;
        in.context = context;
        return in;
    }
    // Only the adapters' limits differ from the defaults; a test sets the periods it needs on the
    // result.
    agent::HostLimits limits() {
        agent::HostLimits l;
        l.adapters = fast_limits();
        return l;
    }
    agent::HostHandle start() {
        auto in = inputs();
        auto l = limits();
        return run_async(io, agent::start_host(std::move(in), l), std::chrono::seconds(60));
    }
    std::filesystem::path pid_file() const { return m_dir.path() / "adapter.pids"; }
    template <class T>
    T run(agent::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return run_async(io, std::move(task), limit);
    }

    // Members are destroyed from the last to the first: the client goes before the io_context it
    // was made on, and the folder goes last.
    TempDir m_dir;
    fakes::RecordsApi api;
    asio::io_context io;
    std::shared_ptr<TestSource> source;
    std::shared_ptr<agent::PbClient> records;
    std::shared_ptr<TestContext> context;
};

}  // namespace palvenor::test
