#pragma once
// The SDK test agent (tests/fakes/acp_agent.mjs on the official Agent Client Protocol SDK, run by
// node): a shim that runs it as a tool's adapter program, and, over a real adapter connection on a
// test's io_context, starting it, initializing it and opening a session, and a session agent whose
// answers go to the requests the connection holds open.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "platform/process.h"
#include "test_support/chat_thread.h"
#include "test_support/files.h"
#include "test_support/run_async.h"
#include "test_support/sdk_connection.h"
#include "test_support/session_agent_stub.h"
#include "test_support/wire.h"

namespace palvenor::test {

// node, by its full path (found once).
inline std::string node_program() {
    static std::string const node = [] {
        auto found = platform::find_program("node");
        return found ? found->string() : std::string("/usr/bin/node");
    }();
    return node;
}

inline std::filesystem::path sdk_agent_script() {
    return std::filesystem::path(PALVENOR_SOURCE_DIR) / "tests" / "fakes" / "acp_agent.mjs";
}

// Writes an executable shell script at `path` that runs the SDK test agent with the script's
// arguments (node by its full path, so a test may narrow PATH), as an adapter program is started;
// `prelude` holds shell lines run first, each ending in a line feed (cues exported, the pid recorded).
inline void write_sdk_agent_shim(std::filesystem::path const& path, std::string const& prelude = "") {
    write_file(path,
               fmt::format("#!/bin/sh\n{}exec '{}' '{}' \"$@\"\n", prelude, node_program(),
                           sdk_agent_script().string()),
               true);
}

// A stand-in of a coding tool's own command line (`codex`, say) whose sign-in status says signed in:
// whatever it is asked, it exits 0.
inline void write_signed_in_tool(std::filesystem::path const& path) { write_file(path, "#!/bin/sh\nexit 0\n", true); }

struct SdkAgentStart {
    std::uint64_t generation = 1;
    std::vector<std::pair<std::string, std::string>> env;        // added to this process's environment
    bool initialize = true;                                      // initialized before it is handed back
    std::chrono::milliseconds limit = std::chrono::seconds(30);  // node's start and its first answer
    bool io_run_elsewhere = false;                               // another thread runs `io`
};

// Starts the SDK test agent with its standard error passed through, its connection on `io`.
inline std::expected<AdapterProcess, Error> start_sdk_agent(asio::io_context& io,
                                                            SdkAgentStart const& start = {}) {
    auto node = platform::find_program("node");
    if (!node) return fail("node is needed for this test");
    platform::ProcessOptions options;
    options.argv = {node->string(), sdk_agent_script().string()};
    options.err = platform::Stdio::Inherit;
    if (!start.env.empty()) {
        options.env = platform::current_environment();
        for (auto const& [name, value] : start.env) platform::env_set(*options.env, name, value);
    }
    auto agent = start_adapter_process(io, std::move(options), start.generation);
    if (!agent) return fail("the test agent did not start");
    if (start.initialize) {
        auto request = agent::rpc_request(agent->conn, "initialize", agent::initialize_params(agent::kClientVersion),
                                          start.limit);
        // A loop that another thread runs is left to it: two threads running one loop race.
        auto init = start.io_run_elsewhere ? run_on_runtime(io, std::move(request), start.limit)
                                           : run_async(io, std::move(request), start.limit);
        if (!init) return std::unexpected(Error{"initialize: " + init.error().text});
    }
    return std::move(*agent);
}

// Opens an agent session in `cwd` with no servers; its id.
inline std::expected<std::string, Error> open_sdk_session(
    asio::io_context& io, AdapterProcess& agent, std::string const& cwd,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto params = agent::session_mcp_servers(cwd, json::Value::array(), {}, std::nullopt);
    auto opened =
        run_async(io, agent::rpc_request(agent.conn, "session/new", std::move(params), limit), limit);
    if (!opened) return std::unexpected(Error{"session/new: " + opened.error().text});
    return opened->value("sessionId", "");
}

// The params of a "session/prompt" of one text block.
inline json::Value prompt_params(std::string const& session_id, std::string const& text) {
    return json::Value{{"sessionId", session_id},
                       {"prompt", json::Value::array({json::Value{{"type", "text"}, {"text", text}}})}};
}

// The agent's next event, when one comes within `limit`.
inline std::optional<agent::AgentEvent> next_agent_event(asio::io_context& io, AdapterProcess& agent,
                                                         std::chrono::milliseconds limit) {
    std::optional<agent::AgentEvent> got;
    run_until(
        io, [&] { return (got = agent.events.try_receive()).has_value(); }, limit);
    return got;
}

// The text of the agent's next event, which should be a message chunk; else that event as `describe`
// writes it, or "no event".
inline std::string next_agent_chunk(asio::io_context& io, AdapterProcess& agent,
                                    std::chrono::milliseconds limit) {
    auto event = next_agent_event(io, agent, limit);
    auto* update = event ? std::get_if<agent::SessionUpdate>(&*event) : nullptr;
    if (!update) return event ? describe(*event) : "no event";
    return update->params["update"]["content"].value("text", "");
}

// The slot a prompt's answer lands in.
using PromptAnswer = std::shared_ptr<std::optional<std::expected<json::Value, Error>>>;

// What the SDK test agent streamed into the chat thread as its report of the answer it was given
// ("permission ..." or "form ..."), once the prompt `done` has ended; empty when none came in `limit`.
inline std::string agent_answer_report(asio::io_context& io, agent::ThreadHandle const& thread,
                                       PromptAnswer const& done, std::chrono::milliseconds limit) {
    std::string text;
    run_until(io, [&] {
        if (!done->has_value()) return false;
        for (auto const& m : thread_messages(io, thread)) {
            auto const content = m.value("content", "");
            if (content.starts_with("permission ") || content.starts_with("form ")) text = content;
        }
        return !text.empty();
    }, limit);
    return text;
}

// The session's agent over one adapter connection: a cancel is sent as "session/cancel", an answer
// goes to the open request of that id the connection holds, and each answer leaves a line in
// `answers` ("permission OPTION" or "permission cancelled", "question REPLY").
class ConnectionAgent final : public StubSessionAgent {
public:
    explicit ConnectionAgent(std::shared_ptr<agent::RpcConn> conn) : m_conn(std::move(conn)) {}
    std::vector<std::string> answers;

    agent::Task<std::expected<void, Error>> cancel(std::string session_id) override {
        json::Value params = json::Value::object();
        params["sessionId"] = std::move(session_id);
        co_return co_await agent::rpc_notify(m_conn, std::string("session/cancel"), std::move(params));
    }
    agent::Task<std::expected<void, Error>> answer_permission(
        std::string, std::string request_id, std::optional<std::string> option) override {
        answers.push_back("permission " + option.value_or("cancelled"));
        auto answered = co_await answer_open_permission(m_conn, std::move(request_id), std::move(option));
        if (!answered && answered.error().text == "no open permission request with that id")
            co_return fail("no pending permission request with that id");
        co_return answered;
    }
    agent::Task<std::expected<void, Error>> answer_question(std::string, std::string request_id,
                                                            json::Value reply) override {
        answers.push_back("question " + json::write_compact(reply));
        auto answered = co_await answer_open_question(m_conn, std::move(request_id), std::move(reply));
        if (!answered && answered.error().text == "no open question with that id")
            co_return fail("no pending question with that id");
        co_return answered;
    }

private:
    std::shared_ptr<agent::RpcConn> m_conn;
};

}  // namespace palvenor::test
