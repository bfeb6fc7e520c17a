#pragma once
// The Antigravity agent server: one pinned version, downloaded from the release table's entry for
// this computer (checked against the entry's digest while it streams), unpacked into its version
// folder under the agent-state home and marked installed. Google publishes a build for Windows on
// x86-64 only, so on this system the table has no entry and nothing is ever downloaded.
#include <expected>
#include <filesystem>
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/tools/install/archive.h"

namespace palvenor::agent {

// The installed server program's path. Failures: "Google publishes no Antigravity agent for this
// computer ({os} {arch}).", "could not prepare the install folder: {}", the download's texts (label
// "Antigravity agent"), "unpacking the Antigravity agent failed: {}", the unpacking's texts, "the
// Antigravity agent archive did not contain its server binary", "could not finish the install: {}".
Task<std::expected<std::filesystem::path, Error>> ensure_agy_server(std::filesystem::path home, InstallWork work);

}  // namespace palvenor::agent
