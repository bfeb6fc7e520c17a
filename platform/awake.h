#pragma once
// Keeping the computer from sleeping: one power request held until it is released. On Linux the
// request is a `systemd-inhibit` hold whose inner program reads a pipe that only this process writes,
// so the hold also ends when this process dies in any way.
#include <chrono>
#include <expected>
#include <memory>

#include "platform/error.h"

namespace palvenor::platform {

// A power request that is held; `release` lets it go (once; dropping an unreleased one releases it).
class AwakeRequest {
public:
    virtual ~AwakeRequest() = default;
    virtual void release() = 0;
};

struct AwakeLimits {
    // A hold counts once its program still runs after this long.
    std::chrono::milliseconds settle{500};
    // A released hold's program is given this long to end before its group is killed.
    std::chrono::milliseconds release_wait{2000};
};

// Asks the system to stay awake. Errors: "systemd-inhibit was not found", "systemd-inhibit ended at
// once: {its standard error}", or the text of a failed start.
std::expected<std::unique_ptr<AwakeRequest>, Error> request_awake(AwakeLimits const& limits = {});

}  // namespace palvenor::platform
