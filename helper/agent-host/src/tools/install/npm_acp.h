#pragma once
// The npm-published adapters of Claude Code and Codex: installed with npm (by its argument list, never
// a shell) into a folder of their own under the agent-state home, the run followed by the growth of
// that folder, stopped when the folder stalls or the install takes too long, and marked installed
// once npm put the adapter's command in place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/tools/events.h"
#include "helper/agent-host/src/tools/install/archive.h"

namespace palvenor::agent {

struct NpmInstall {
    std::filesystem::path npm;     // the npm program, as the lookup found it
    std::filesystem::path folder;  // from `adapter_install_dir`
    std::string brand;
    std::string package;           // "@agentclientprotocol/codex-acp@2.8.0"
    std::uint64_t expected_size = 0;
    SharedProgress progress;       // "installing_adapter" with the folder's size as it grows
};

// What a failed npm install says to a person, in one sentence, from npm's standard error and the
// package spec it was given: "npm has no version {version} of {name}" when the registry has the
// package but not that version; "could not reach the npm registry: {reason}" when npm could not
// connect (refused, host not found, timed out...); otherwise "npm could not install {package}: see
// {log}", `log` being where npm's output was written.
std::string npm_failure_sentence(std::string_view npm_stderr, std::string_view package, std::string_view log);

// Blocking. Answers the adapter's command. Failures: "could not prepare the adapter folder: {}",
// "could not start npm: {}", "npm could not be watched: {}", "adapter_download_stalled" and
// "adapter_download_timeout" (of their InstallFailure kinds), "npm_failed:{npm_failure_sentence}"
// (npm's whole output goes to the host's log), "npm_failed:the adapter package has no {} command",
// "could not finish the install: {}".
std::expected<std::filesystem::path, Error> npm_install_adapter(NpmInstall const& install,
                                                                ToolSetupLimits const& limits);

// Success when the brand needs no npm adapter, one is configured or can be found, or npx will run it;
// otherwise brings the runtime when npm is missing and installs the adapter, one install of a folder
// at a time (in this process and across processes). Failures: the runtime's, "npm_missing" (of kind
// NpmMissing), "the adapter install could not run: {}", and those of `npm_install_adapter`.
Task<std::expected<void, Error>> ensure_npm_adapter(std::string brand, std::string configured,
                                                    SharedProgress progress, AgentStateHandle state);

// The pool and limits of a state's installs.
InstallWork install_work(AgentState& state);

}  // namespace palvenor::agent
