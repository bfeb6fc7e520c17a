#pragma once
// Starting one adapter process: spawn, standard-error capture, the JSON-RPC connection, the
// initialize exchange under its two limits, the protocol check; and stopping an adapter's process
// group. A start here holds no lock: the table reserves the key around it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/posix/stream_descriptor.hpp>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// The prefix of the workspace service's tokens.
inline constexpr std::string_view kWorkspaceTokenPrefix = "pv_";

// Every "pv_" followed by letters and digits becomes "pv_[redacted]".
std::string redact_tokens(std::string_view text);
// What is kept and logged of one standard-error line: workspace tokens and other secrets masked.
std::string mask_stderr_line(std::string_view line);

// Reads an adapter's standard error line by line until it ends: each line (invalid UTF-8 decoded
// lossily, cut at the limit) is masked, logged as "[palvenor agent stderr] {}", counted as activity
// (milliseconds since `started`) and kept, the last `keep` lines at most.
Task<void> capture_adapter_stderr(asio::posix::stream_descriptor pipe, Clock::time_point started,
                                  std::shared_ptr<std::atomic<std::uint64_t>> activity,
                                  std::shared_ptr<StderrLines> lines, std::size_t keep, std::size_t line_cap);

// Starts the planned process and runs initialize. Nothing is inserted anywhere: the caller stores the
// answered record. `wake` ends the wait early (the adapters are being stopped).
Task<std::expected<AdapterHandle, Error>> launch_adapter(AgentState& state, AgentSpec key, LaunchPlan plan,
                                                         std::uint64_t generation, std::shared_ptr<Latch> wake);

// Kills the adapter's process group and waits for it (at most the stop limit), on the blocking pool.
Task<void> stop_adapter_process(AgentState& state, AdapterHandle adapter);
// The same for a bare process.
Task<void> stop_child(AgentState& state, platform::Child child);

// True when init_result.agentCapabilities.sessionCapabilities.close is a JSON object.
bool supports_session_close(json::Value const& init_result);

}  // namespace palvenor::agent
