#pragma once
// Learning which models a brand's adapter offers, through a throw-away session in a scratch folder.
#include <expected>
#include <string>

#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// The "models" member of the adapter's session/new answer (null when it has none). An adapter started
// only for this is stopped again unless someone took it up meanwhile.
Task<std::expected<json::Value, Error>> fetch_adapter_models(AgentState& state, std::string brand);

}  // namespace palvenor::agent
