#pragma once
// The private Node.js runtime the npm adapters run on when this computer has no npm or npx: the
// official build for this platform, checked against the SHA-256 its release folder publishes for
// it, unpacked under the agent-state home, marked installed and registered as the runtime folder
// that program lookups and child processes add.
#include <expected>
#include <filesystem>
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/tools/events.h"
#include "helper/agent-host/src/tools/install/archive.h"

namespace palvenor::agent {

// The SHA-256 that "SHASUMS256.txt" gives for `file` ("<digest>  <file>" lines), lower case.
std::optional<std::string> published_sha256(std::string_view sums, std::string_view file);

// Success once npm or npx can be found, or the runtime is installed and its "bin" registered. The
// download reports "installing_runtime" through `progress` (may be null). One install of a home's
// runtime runs at a time, in this process and across processes; a waiter that finds it installed
// downloads nothing. Failures: "node_unsupported", "node_download_failed:{}", "node_unpack_failed:{}",
// each of its InstallFailure kind.
Task<std::expected<void, Error>> ensure_node_runtime(std::filesystem::path home, SharedProgress progress,
                                                     InstallWork work);

}  // namespace palvenor::agent
