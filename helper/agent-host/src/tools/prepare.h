#pragma once
// Preparing one coding tool so that its adapter starts here, in stages reported as they begin: the
// check of its program and sign-in ("checking_auth"), the Node.js runtime when npm is missing
// ("installing_runtime"), the npm adapter or the Antigravity agent server ("installing_adapter"), and
// one start of its adapter ("starting_adapter"). It ends in success or one `SetupFailure` that tells a
// person what to do.
//
// The started adapter stays resident in the agent state; stopping it is the caller's business.
#include <expected>
#include <memory>
#include <string>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/tools/events.h"
#include "helper/agent-host/src/tools/signin.h"

namespace palvenor::agent {

// The expected size of the Antigravity agent server, in bytes.
inline constexpr std::uint64_t kAgyServerSize = std::uint64_t{300} << 20;

// Why a tool cannot be prepared, as the check of its program and sign-in found it (`name` its display
// name); none when it is signed in, found or not.
std::optional<SetupFailure> signin_failure(std::string const& brand, std::string const& name, ToolProbe const& probe);

// `services`: the program paths and whether a Gemini key is saved (null: neither). Failures:
// unknown_tool (before any stage), cli_missing, key_missing, auth_signed_out, auth_unknown,
// node_missing, runtime_download_failed, adapter_download_failed, adapter_download_stalled,
// adapter_download_timeout, adapter_start_failed.
Task<std::expected<void, SetupFailure>> prepare_tool(std::shared_ptr<HelperServices> services, std::string brand,
                                                     SharedProgress progress, AgentStateHandle state);

}  // namespace palvenor::agent
