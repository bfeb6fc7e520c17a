#include "helper/agent-host/src/agent/adapters/adapter_start.h"

#include <cmath>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint64_t protocol_version_of(json::Value const& result) {
    if (!result.is_object()) return 0;
    auto it = result.find("protocolVersion");
    if (it == result.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : std::uint64_t(it->get<std::int64_t>());
    if (it->is_number_float()) {
        // 1.0 is the version 1 in another form; a fraction or a negative is no version.
        auto const v = it->get<double>();
        if (v >= 0 && v < 0x1p64 && std::floor(v) == v) return std::uint64_t(v);
    }
    return 0;
}

std::string spawn_reason(std::string const& program, std::string const& error) {
    std::error_code ec;
    if (!std::filesystem::exists(program, ec) || error.ends_with("(os error 2)")) return "program not found";
    auto const prefix = fmt::format("could not start {}: ", program);
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

std::string redact_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        auto const at = text.find(kWorkspaceTokenPrefix, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(kWorkspaceTokenPrefix);
        out.append("[redacted]");
        pos = at + kWorkspaceTokenPrefix.size();
        while (pos < text.size() && is_alnum(text[pos])) ++pos;
    }
    out.append(text.substr(pos));
    return out;
}

std::string mask_stderr_line(std::string_view line) { return redact_secrets(redact_tokens(line)); }

Task<void> capture_adapter_stderr(asio::posix::stream_descriptor pipe, Clock::time_point started,
                                  std::shared_ptr<std::atomic<std::uint64_t>> activity,
                                  std::shared_ptr<StderrLines> lines, std::size_t keep, std::size_t line_cap) {
    std::vector<char> buffer(8192);
    std::string line;
    bool over = false;  // the current line passed the cap: the rest of it is dropped
    auto deliver = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto kept = mask_stderr_line(text::decode_utf8_lossy(line));
        host_log("[palvenor agent stderr] " + kept);
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        activity->store(ms < 0 ? 0 : std::uint64_t(ms));
        {
            std::lock_guard lock(lines->mutex);
            while (lines->lines.size() >= keep && !lines->lines.empty()) lines->lines.pop_front();
            if (keep > 0) lines->lines.push_back(std::move(kept));
        }
        line.clear();
        over = false;
    };
    for (;;) {
        std::error_code ec;
        auto const n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        for (std::size_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                deliver();
                continue;
            }
            if (over) continue;
            if (line.size() >= line_cap) {
                over = true;  // a cut character at the end reads as a replacement character
                continue;
            }
            line.push_back(buffer[i]);
        }
        if (ec) break;
    }
    if (!line.empty()) deliver();
}

Task<std::expected<AdapterHandle, Error>> launch_adapter(AgentState& state, AgentSpec key, LaunchPlan plan,
                                                         std::uint64_t generation, std::shared_ptr<Latch> wake) {
    auto const program = plan.options.argv.front();
    auto spawned = platform::spawn(plan.options);
    if (!spawned)
        co_return fail(fmt::format("could not start the agent adapter ({}): {}", program,
                                              spawn_reason(program, spawned.error().text)));
    auto child = std::move(*spawned);
    auto const ex = co_await asio::this_coro::executor;
    int const out_fd = child.release_stdout();
    if (out_fd < 0) {
        co_await stop_child(state, std::move(child));
        co_return fail("agent stdout unavailable");
    }
    asio::posix::stream_descriptor out(ex, out_fd);
    int const in_fd = child.release_stdin();
    if (in_fd < 0) {
        co_await stop_child(state, std::move(child));
        co_return fail("agent stdin unavailable");
    }
    asio::posix::stream_descriptor in(ex, in_fd);
    int const err_fd = child.release_stderr();
    if (err_fd < 0) {
        co_await stop_child(state, std::move(child));
        co_return fail("agent stderr unavailable");
    }
    auto lines = std::make_shared<StderrLines>();
    auto const started = Clock::now();
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    start_detached(ex, "adapter error output reader",
                   capture_adapter_stderr(asio::posix::stream_descriptor(ex, err_fd), started, activity, lines,
                                          state.limits.stderr_lines, state.limits.stderr_line_bytes));
    auto conn = start_rpc_conn(std::move(out), std::move(in), state.events, generation);
    // A process the adapter started (a wrapper script's leftover) may hold its output open after the
    // adapter itself has ended: the connection ends with the adapter all the same.
    watch_adapter_exit(ex, child.open_exit_descriptor(), conn);

    // The request runs on its own; the wait below wakes for its answer, a stop of all adapters, or a check.
    auto outcome = std::make_shared<std::optional<std::expected<json::Value, Error>>>();
    start_detached(ex, "adapter initialize",
                   [](std::shared_ptr<RpcConn> c, decltype(outcome) slot, std::shared_ptr<Latch> w) -> Task<void> {
                       auto r = co_await rpc_request(c, "initialize", initialize_params(kClientVersion), std::nullopt);
                       slot->emplace(std::move(r));
                       w->set();
                   }(conn, outcome, wake));
    std::optional<std::string> failure;
    for (;;) {
        co_await wake->wait_until(Clock::now() + state.limits.init_check);
        if (outcome->has_value()) break;
        if (wake->is_set()) {
            failure = "the agent adapters were stopped";
            break;
        }
        auto const elapsed = Clock::now() - started;
        auto silence = elapsed - std::chrono::milliseconds(activity->load());
        if (silence < Clock::duration::zero()) silence = Clock::duration::zero();
        if (elapsed > state.limits.init_overall) {
            failure = "the agent adapter never answered";
            break;
        }
        if (silence >= state.limits.init_silence) {
            failure = "the agent adapter did not answer in time";
            break;
        }
    }
    if (!failure && !**outcome) failure = (*outcome)->error().text;
    if (failure) {
        co_await stop_child(state, std::move(child));
        co_return std::unexpected(Error{fmt::format("agent initialize failed: {}", *failure)});
    }
    auto result = std::move(**outcome).value();
    auto const version = protocol_version_of(result);
    if (version != 1) {
        co_await stop_child(state, std::move(child));
        co_return fail(fmt::format("agent speaks ACP protocol version {}, this app requires {}", version, 1));
    }
    auto adapter = std::make_shared<ResidentAdapter>();
    adapter->spec = std::move(key);
    adapter->process = std::move(child);
    adapter->init_result = std::move(result);
    adapter->last_used = Clock::now();
    adapter->conn = std::move(conn);
    adapter->last_stderr = std::move(lines);
    adapter->generation = generation;
    adapter->grok_stamp = plan.grok_stamp;
    adapter->claude_version = std::move(plan.claude_version);
    co_return adapter;
}

// These coroutines never end before their first suspension: g++ 12 mishandles a void coroutine that
// returns before it first suspends.
Task<void> stop_child(AgentState& state, platform::Child child) {
    auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(state.limits.stop_wait);
    // The work owns the process: a host's stop may destroy this frame while the work still runs on the
    // pool. g++ 12 destroys the by-value arguments of an awaited coroutine call twice, so the work is a
    // named local moved into the call: what is left behind is empty.
    auto work = [child = std::move(child), limit]() mutable {
        if (child.pid() > 0 && !child.reaped()) {
            child.kill_group(9);
            child.wait_for(limit);
        }
        return 0;
    };
    co_await run_blocking(state.pool, std::move(work));
}

Task<void> stop_adapter_process(AgentState& state, AdapterHandle adapter) {
    // The process leaves the adapter for the work that stops it; the rest of the adapter (its
    // connection) is let go here, on the caller's executor.
    platform::Child process;
    if (adapter) process = std::move(adapter->process);
    co_await stop_child(state, std::move(process));
}

bool supports_session_close(json::Value const& init_result) {
    if (!init_result.is_object()) return false;
    auto caps = init_result.find("agentCapabilities");
    if (caps == init_result.end() || !caps->is_object()) return false;
    auto session = caps->find("sessionCapabilities");
    if (session == caps->end() || !session->is_object()) return false;
    auto close = session->find("close");
    return close != session->end() && close->is_object();
}

}  // namespace palvenor::agent
