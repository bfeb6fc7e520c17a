#pragma once
// The workspace probe: before an agent session starts work in a folder, the host looks at it and tells
// the agent what it found, the checkout's git state against the repository's main checkout, the docker
// compose stacks that run from the folder, and whether any of their published ports answers HTTP.
// The probe never fails and stays near its time budget: its commands run side by side, each under a
// limit, and what does not finish in time is left out, the result then marked "partial".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "platform/json.h"

namespace palvenor::agent {

// The programs and limits a probe works with. An empty program slot runs nothing. This system fills
// git and docker and leaves lsof and the fourth program empty.
struct ProbeTools {
    std::optional<std::filesystem::path> git;
    std::optional<std::filesystem::path> docker;
    std::optional<std::filesystem::path> lsof;
    std::optional<std::filesystem::path> fourth;  // run without arguments
    std::chrono::milliseconds per_command{2'000};  // each command of the first step
    std::chrono::milliseconds budget{3'000};       // the whole probe, from its start
};

// The result: an object with "cwd", "kind", "git" (null, or "branch", "base", "main", "dirty", "ahead",
// "behind"), "stacks" ("project", "dir", "ports", "state" each), "servers" (always empty), "ready",
// "partial" and "ms", in this order.
using WorkspaceProbe = json::Value;

// Probes `folder`. Kind "scratch", or a folder that is not an existing directory, starts nothing.
// Dropping the probe before it ends kills every command it started.
Task<WorkspaceProbe> probe_workspace(std::filesystem::path folder, std::string kind, ProbeTools tools);

}  // namespace palvenor::agent
