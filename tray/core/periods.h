#pragma once
// Periods and limits of the page commands, with their defaults. The app's state carries them
// (AppState::periods); tests shorten them there.
#include <chrono>

#include "helper/src/api/api.h"
#include "helper/src/link/pairing.h"

namespace palvenor::tray {

// The agent sessions' list.
struct SessionsTimings {
    std::chrono::milliseconds wait{2'000};   // the longest wait for one host's snapshot
};

// How long an elevated run may take, the prompt included; its group is killed then.
struct ElevationLimits {
    std::chrono::milliseconds answer{600'000};
};

struct CommandPeriods {
    helper::PairingTimings pairing{};   // taken by each pairing thread at its start
    SessionsTimings sessions{};
    ElevationLimits elevation{};
    helper::ApiLimits agents_switch{};  // the agents switch's exchange with the workspace
};

}  // namespace palvenor::tray
