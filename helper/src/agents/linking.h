#pragma once
// Linking coding tools: a tool is marked linked in "agents.json" only after its preparation (the
// sign-in check, the Node.js runtime and the tool's adapter when they are missing, one trial start of
// the adapter) succeeded; unlinking clears the mark only. Callers: the `agents` commands, the tray,
// and the jobs "agents.link" and "agents.unlink".
//
// The preparation runs on a private agent state for "<helper home>/agents", the folder the agent host
// runs in too, so what a link installs there serves the host's adapters.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/tools/events.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/home/config.h"
#include "helper/src/home/status.h"
#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

// The five tool ids, in the order every list shows them.
inline constexpr std::string_view kToolIds[] = {"claude", "codex", "cursor", "grok", "antigravity"};

// A stage of a preparation: its code and detail; may be called from any thread.
using SetupProgress = agent::SetupProgress;

struct ToolReadiness {
    bool installed = false;
    std::optional<bool> signed_in;  // none: not known
};
// The fresh check of the tool's program and sign-in (the kept lookups and answers forgotten first).
// Antigravity counts as installed where a build of its agent server is published for this computer
// (the link installs it), and nowhere else; its sign-in follows its Gemini key.
ToolReadiness tool_readiness(Programs const& programs, std::string_view tool, bool gemini_key_kept);

struct LinkLimits {
    agent::AdapterLimits adapters{};  // the tool setup's own among them
};

// Prepares the tool on a private runtime and agent state (its adapters stopped before it returns),
// then marks it linked. Failures: the preparation's, "tool_failed" (no runtime), "config_write_failed".
std::expected<void, agent::SetupFailure> link(std::filesystem::path const& home, Config const& config,
                                              std::string const& tool, SetupProgress const& progress,
                                              LinkLimits const& limits = {});
// Clears the tool's mark (any other text changes no flag; the file is written all the same).
std::expected<void, Error> unlink(std::filesystem::path const& home, std::string const& tool);

// One row per tool, in the order of kToolIds.
std::vector<ToolStatus> agents_overview(std::filesystem::path const& home);

// The text a person sees for a stage.
std::string setup_step_text(std::string_view stage, json::Value const& detail);
// The job's progress line for a stage: the code, or "{code}:{size_mb}" for the two install stages.
std::string link_progress_line(std::string_view stage, json::Value const& detail);

// Runs `link` on a thread of its own and passes its progress lines on to `line` (on the calling
// thread) until it ends.
std::expected<void, agent::SetupFailure> agents_job_thread(std::filesystem::path const& home, Config const& config,
                                                           std::string const& tool,
                                                           std::function<void(std::string const&)> const& line,
                                                           LinkLimits const& limits = {});

}  // namespace palvenor::helper
