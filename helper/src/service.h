#pragma once
// The computer-wide service of the helper (a systemd unit "palvenor-helper.service" on Linux): the
// question whether it is installed.
#include <chrono>

namespace palvenor::helper {

inline constexpr std::chrono::milliseconds kServiceQueryLimit{5'000};

// True when the service manager answers and knows the unit; any failure on the way gives false.
bool service_installed();

}  // namespace palvenor::helper
