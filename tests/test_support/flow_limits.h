#pragma once
// The relay's periods of this process (the device order's wait, the claim's settle period...), which a
// test shortens for its own run: the kept values come back when it ends.
#include "helper/agent-host/src/relay/flow.h"

namespace palvenor::test {

struct KeptFlowLimits {
    agent::RelayFlowLimits kept = agent::relay_flow_limits();
    KeptFlowLimits() = default;
    KeptFlowLimits(KeptFlowLimits const&) = delete;
    KeptFlowLimits& operator=(KeptFlowLimits const&) = delete;
    ~KeptFlowLimits() { agent::relay_flow_limits() = kept; }
};

}  // namespace palvenor::test
