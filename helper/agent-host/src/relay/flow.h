#pragma once
// The periods of the relay's inbound handling and claim.
#include <chrono>
#include <cstdint>

namespace palvenor::agent {

// Periods of the inbound handling and the claim, with their defaults. The relay's options carry them
// (RelayOptions::flow, filled by the host's start from HostLimits); tests shorten them there.
struct RelayFlowLimits {
    std::chrono::milliseconds place_wait{3'000};        // per place in the device order
    std::chrono::milliseconds agents_fresh{30'000};     // the inbound handling's age limit of the agents
    std::chrono::milliseconds retry_unit{1'000};        // one second of a claim's retry delay
    std::uint32_t claim_tries = 5;                      // reads of a claim before it is given up
    std::chrono::milliseconds claim_settle{1'000};      // after writing a claim, before reading it back
    // A stored claim naming another computer binds while this computer has seen that computer's
    // presence move within this, or while it has seen the claim stand for less than this; past it,
    // with no reply, it counts as none.
    std::chrono::milliseconds claim_lapse{75'000};
    // A thread pinned to another computer stays that computer's while this computer has seen the
    // thread's liveness stamp move within this.
    std::chrono::milliseconds pin_lapse{75'000};
    // How far apart the clocks of the person's computers may be: a stamp another computer wrote
    // counts as standing at least since its own time less this, however lately it was first seen here.
    std::chrono::milliseconds clock_spread{120'000};
};

}  // namespace palvenor::agent
