#pragma once
// Preparing a coding tool once, outside any agent host (when the owner links it): a private agent
// state for the folder given, the preparation run against it, and every adapter it started stopped
// before the answer. What stays is what the preparation wrote under the folder (the Node.js
// runtime, an npm adapter) and the registered runtime folder.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/tools/events.h"

namespace palvenor::agent {

// The preparation's answer, unchanged. Agent events of the trial start are dropped unread.
Task<std::expected<void, SetupFailure>> prepare_tool_blocking(std::filesystem::path agents_folder,
                                                              std::shared_ptr<HelperServices> settings, std::string brand,
                                                              SharedProgress progress, AdapterLimits limits = {});

}  // namespace palvenor::agent
