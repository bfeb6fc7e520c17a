#pragma once
// One of the person's computers: an agent host started by the host start on a runtime of its own (an
// io_context on its own thread), with its own agent-host home, device id and records client, and the
// SDK test agent under node as the adapter of one tool (Claude's unless told), which records every
// request it gets.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/records.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/start.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"
#include "test_support/temp_dir.h"
#include "tests/agent/host/host_fixture.h"

namespace palvenor::test {

// The tool whose adapter the SDK test agent plays, and the cues its shim exports.
struct ComputerAdapter {
    std::string brand = "claude";  // "claude" or "codex"
    std::map<std::string, std::string> cues;
    std::string prelude;  // shell lines the adapter's wrapper runs before it starts the agent
};

class Computer {
public:
    Computer(fakes::RecordsApi& api, std::string device, ComputerAdapter adapter = {})
        : device_id(std::move(device)), m_api(api) {
        using namespace std::chrono_literals;
        m_runner = std::thread([this] { io.run(); });
        m_source = std::make_shared<TestSource>(api);
        records = run(agent::pb_connect(api.base_url(), m_source, agent::PbLimits{.connect = 5000ms, .exchange = 20000ms}))
                      .value();
        context = std::make_shared<TestContext>();
        context->machine = "box-" + device_id;
        context->settings.workspace = api.base_url();
        auto const program = home.path() / "bin" / ("test-" + adapter.brand + "-acp");
        std::filesystem::create_directories(program.parent_path());
        std::string prelude = "echo $$ >> '" + pid_file().string() + "'\nexport ACP_TEST_RECORD='" + agent_log().string() + "'\n";
        for (auto const& [name, value] : adapter.cues) prelude += "export " + name + "='" + value + "'\n";
        prelude += adapter.prelude;
        write_sdk_agent_shim(program, prelude);
        if (adapter.brand == "codex") {
            context->settings.linked.codex = true;
            context->settings.programs.codex_acp = program.string();
        } else {
            context->settings.linked.claude = true;
            context->settings.programs.claude_acp = program.string();
        }
        limits.adapters = fast_limits();
        limits.publisher.cache = 0ms;  // the live devices are read afresh for every message
    }
    ~Computer() {
        if (handle) stop();
        m_guard.reset();
        io.stop();
        if (m_runner.joinable()) m_runner.join();
    }
    Computer(Computer const&) = delete;
    Computer& operator=(Computer const&) = delete;

    void start() {
        agent::HostStartInputs in;
        in.device_id = device_id;
        in.agent_dir = home.path() / "agents";
        in.app_kind = "helper";
        in.helper_id = "helper-" + device_id;
        in.records = records;
        in.context = context;
        handle.emplace(run(agent::start_host(std::move(in), limits)));
    }
    void stop() {
        run(stopped(std::move(*handle)));
        handle.reset();
    }

    // Runs `task` on this computer's runtime and waits for its result.
    template <class T>
    T run(agent::Task<T> task, std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
        return run_on_runtime(io, std::move(task), limit);
    }

    // The requests the SDK test agent of this computer got with `method`.
    std::vector<json::Value> agent_requests(std::string const& method) const {
        std::vector<json::Value> out;
        std::ifstream in(agent_log());
        for (std::string line; std::getline(in, line);) {
            auto entry = json::Value::parse(line, nullptr, false);
            if (!entry.is_discarded() && json::text_or_empty(entry, "method") == method) out.push_back(std::move(entry));
        }
        return out;
    }
    // Its copy of the message `cid` in the threads of its held chats; null when none holds it.
    json::Value message_copy(std::string const& cid) {
        for (auto const& chat : held_chats())
            if (auto copy = run(copy_of(chat->thread, cid)); !copy.is_null()) return copy;
        return json::Value();
    }
    // Whether no claim runs in any of its held chats (a claim lasts until its turn ends).
    bool settled() {
        for (auto const& chat : held_chats()) {
            std::lock_guard lock(chat->state_mutex);
            if (chat->claim_running.load() || !chat->state.claims.running_cids().empty()) return false;
        }
        return true;
    }
    // The chats its host holds (read from the test's thread while nothing opens one).
    std::vector<agent::HeldChatHandle> held_chats() {
        auto guard = handle->host->held.lock.try_lock();
        return handle->host->held.chats;
    }
    // What its held chats' threads hold now, for failure messages.
    std::string threads_now() {
        std::string out;
        for (auto const& chat : held_chats()) out += run(thread_text(chat->thread)) + "\n";
        return out;
    }
    // The relay's state of its held chats, for failure messages.
    std::string relay_states() {
        std::string out;
        for (auto const& chat : held_chats()) {
            std::lock_guard lock(chat->state_mutex);
            auto const& st = chat->state;
            out += fmt::format("{}: pending {} running {} claimed {} claim {} busy {}\n", device_id, st.claims.offered_cids().size(),
                               st.claims.running_cids().size(), st.claims.taken_cids().size(), chat->claim_running.load(),
                               agent::session_snapshot(*chat->session).busy);
        }
        return out;
    }
    // The adapter processes this computer started.
    std::vector<pid_t> adapter_pids() const {
        std::vector<pid_t> out;
        std::ifstream in(pid_file());
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }
    // The requests this computer sent to the workspace (told apart by its records token).
    std::vector<fakes::LoggedRequest> requests_sent() const {
        std::vector<fakes::LoggedRequest> out;
        auto const token = m_source->kept ? m_source->kept->token : std::string();
        for (auto const& r : m_api.log())
            if (!token.empty() && r.header("Authorization").find(token) != std::string::npos) out.push_back(r);
        return out;
    }

    std::string const device_id;
    asio::io_context io;
    TempDir home;
    std::shared_ptr<agent::PbClient> records;
    std::shared_ptr<TestContext> context;
    agent::HostLimits limits;  // what start() starts the host with
    std::optional<agent::HostHandle> handle;

private:
    static agent::Task<json::Value> copy_of(agent::ThreadHandle thread, std::string cid) {
        auto locked = co_await agent::lock_thread(thread);
        auto const* message = agent::message_by_cid(locked->messages, cid);
        co_return message ? *message : json::Value();
    }
    static agent::Task<std::string> thread_text(agent::ThreadHandle thread) {
        auto locked = co_await agent::lock_thread(thread);
        co_return json::Value(locked->messages).dump();
    }
    static agent::Task<int> stopped(agent::HostHandle handle) {
        co_await agent::stop_host(std::move(handle));
        co_return 0;
    }
    std::filesystem::path pid_file() const { return home.path() / "adapter.pids"; }
    std::filesystem::path agent_log() const { return home.path() / "agent.jsonl"; }

    fakes::RecordsApi& m_api;
    std::shared_ptr<TestSource> m_source;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard = asio::make_work_guard(io);
    std::thread m_runner;
};

}  // namespace palvenor::test
