#pragma once
// The vocabulary in which a tool preparation reports itself: its stages, reported as they begin with
// a small JSON detail through a progress callback; its failures, a snake_case code and a sentence for
// people; the mapping of the installers' error texts ("{code}:{cause}", or a bare code) onto failures;
// and the periods and limits of the whole tool setup (agent/adapters/setup_limits.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "helper/agent-host/src/agent/adapters/setup_limits.h"
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/base/async.h"
#include "platform/json.h"

namespace palvenor::agent {

using namespace std::chrono_literals;

// Takes a stage ("checking_auth", "installing_runtime", "installing_adapter", "starting_adapter") and
// its detail. Called from any thread, in order, by one preparation and the installers it runs; it
// must not block.
using SetupProgress = std::function<void(std::string const& stage, json::Value const& detail)>;
// Shared between a preparation and the blocking work it starts; null reports nothing.
using SharedProgress = std::shared_ptr<SetupProgress const>;

void report_stage(SharedProgress const& progress, std::string const& stage, json::Value detail = nullptr);
// {"bytes": bytes, "size_mb": expected size shifted right by 20}.
json::Value install_detail(std::uint64_t bytes, std::uint64_t expected_size);
// "installing_runtime" with the bytes of the runtime download so far.
void report_runtime_progress(SharedProgress const& progress, std::uint64_t expected_size, std::uint64_t bytes);
// "installing_adapter" with the size the adapter folder has reached.
void report_adapter_progress(SharedProgress const& progress, std::uint64_t folder_bytes, std::uint64_t expected_size);

// The Node.js project's site, as the node_missing message names it.
inline constexpr std::string_view kNodeSiteHost = "nodejs.org";

// The detail of a second "starting_adapter" report, made once when the adapter is still starting after
// `waited`: {"waiting_s": whole seconds}.
json::Value start_wait_detail(Clock::duration waited);
// What a person reads for it: "still waiting for the {name} agent adapter to start".
std::string start_wait_text(std::string_view name);

// The failures of the runtime and adapter installs that tool preparation tells apart. Each is the kind
// of an Error whose text is its code, then ":" and the cause when there is one.
enum class InstallFailure : int {
    NodeUnsupported = 1,     // "node_unsupported"
    NodeDownloadFailed,      // "node_download_failed:{cause}"
    NodeUnpackFailed,        // "node_unpack_failed:{cause}"
    NpmMissing,              // "npm_missing"
    AdapterDownloadStalled,  // "adapter_download_stalled"
    AdapterDownloadTimeout,  // "adapter_download_timeout"
};

// Each takes the tool's display name; the cause an install failure gives is its text after the first
// ":", or its whole text without one.
SetupFailure node_missing_failure(std::string_view name);
// A failure of the runtime install: NodeUnsupported gives node_missing, anything else
// runtime_download_failed with the cause.
SetupFailure runtime_install_failure(std::string_view name, Error const& error);
// A failure of the adapter install, which may also be one of the runtime's kinds.
SetupFailure adapter_install_failure(std::string_view name, Error const& error);
// The way past an npm adapter that could not be installed, for the line after the failure's message:
// an adapter of the person's own on PATH (which the setup takes as ready), and the command that puts
// it there.
std::string own_adapter_line(std::string_view brand);

}  // namespace palvenor::agent
