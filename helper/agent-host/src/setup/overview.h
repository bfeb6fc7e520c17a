#pragma once
// The overview of this computer's coding tools that presence publishing reads every tick.
//
// As it stands it holds the agent status (the live sessions with their brand, models and modes), the
// task limit inside "capacity", the linked tools and the keep-awake flags of the settings; the keys of
// the tools' own probes ("brands", "installers", "clis", "vendor_auth", "accounts", "requirements")
// are empty objects until the tool detection comes with its own module.
#include <memory>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/host/services.h"
#include "platform/json.h"

namespace palvenor::agent {

enum class Fresh { No, Yes };

// Never waits for the adapter table's lock (the last status is used while it is taken); cannot fail.
// Fresh::Yes forgets the kept program lookups and sign-in answers first.
Task<json::Value> tool_overview(std::shared_ptr<HelperServices> context, AgentState& agent, Fresh fresh = Fresh::No);

}  // namespace palvenor::agent
