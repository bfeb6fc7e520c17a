#pragma once
// What the relay's tests share: JSON from a text, a void task run as one with a result, host jobs
// that keep the thread writes instead of sending them, and one held chat of a relay on a runtime of
// the test's own (device "dev1", machine "box", user "u1", locale "en"), driven step by step.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/relay.h"
#include "test_support/host_jobs.h"
#include "test_support/run_async.h"

namespace palvenor::test {

inline json::Value J(char const* text) { return json::Value::parse(text); }

inline agent::Task<int> finished(agent::Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

// The names the relay's tests use, taken in with `using namespace palvenor::test::relay_names;`.
namespace relay_names {
using namespace ::palvenor;
using namespace ::palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
using Strings = std::vector<std::string>;
using test::finished;
using test::J;
}  // namespace relay_names

// The record jobs, with the thread writes kept in `patches` instead of sent.
struct KeptPatchJobs : PbHostJobs {
    std::vector<json::Value> patches;
    agent::Task<std::expected<void, agent::PbError>> patch_thread(std::string, json::Value body) override {
        patches.push_back(std::move(body));
        co_return std::expected<void, agent::PbError>{};
    }
};

class RelayBench {
public:
    asio::io_context io;
    agent::RelayHandle relay;
    agent::HeldChatHandle chat;

    // Makes the relay over `jobs` and its held chat of `key` over `session`, a new thread and a turn.
    void hold(agent::HostJobsHandle jobs, agent::RelayOptions options, std::shared_ptr<agent::AgentSession> session,
              agent::ChatKey key) {
        relay = agent::relay_new("dev1", "box", "u1", "en", std::move(jobs), agent::status_hub_new(nullptr),
                                 std::move(options));
        auto thread = std::make_shared<agent::ChatThread>();
        auto turn = agent::new_turn(
            agent::NewTurn{.chat = thread, .session = session, .workspace = nullptr, .executor = io.get_executor()});
        chat = agent::held_chat_new(agent::HeldChatParts{std::move(key), relay, thread, std::move(session), turn});
    }
    // Runs the task, then every task it started that can go on at once, to their ends.
    void run(agent::Task<void> task, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
        run_async(io, finished(std::move(task)), limit);
        io.restart();
        while (io.poll() > 0) {}
    }
    // The thread becomes record "t1" holding `record` (none: no record).
    void set_record(std::optional<json::Value> record) { run(record_step(chat, std::nullopt, std::move(record))); }
    // The same, with `messages` in place of the thread's messages.
    void put(std::vector<json::Value> messages, std::optional<json::Value> record) {
        run(record_step(chat, std::move(messages), std::move(record)));
    }
    std::vector<json::Value> messages() { return run_async(io, messages_step(chat)); }
    agent::HeldChatRelayState state() const {
        std::lock_guard lock(chat->state_mutex);
        return chat->state;
    }

private:
    static agent::Task<void> record_step(agent::HeldChatHandle chat, std::optional<std::vector<json::Value>> messages,
                                         std::optional<json::Value> record) {
        auto locked = co_await agent::lock_thread(chat->thread);
        locked->session_id = "t1";
        if (messages) locked->messages = std::move(*messages);
        locked->session_record = std::move(record);
    }
    static agent::Task<std::vector<json::Value>> messages_step(agent::HeldChatHandle chat) {
        auto locked = co_await agent::lock_thread(chat->thread);
        co_return locked->messages;
    }
};

}  // namespace palvenor::test
