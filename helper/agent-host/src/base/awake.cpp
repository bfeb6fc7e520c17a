#include "helper/agent-host/src/base/awake.h"

#include <unistd.h>

#include <fmt/format.h>

#include <limits>

#include "helper/agent-host/src/base/host_log.h"

namespace palvenor::agent {

namespace {

class SystemProvider final : public KeepAwakeProvider {
public:
    std::expected<std::unique_ptr<platform::AwakeRequest>, Error> acquire(std::uint32_t) override {
        auto request = platform::request_awake();
        if (!request) return std::unexpected(request.error());
        return std::move(*request);
    }
};

}  // namespace

std::shared_ptr<KeepAwakeProvider> system_awake_provider() { return std::make_shared<SystemProvider>(); }

KeepAwake& keep_awake() {
    static KeepAwake* const awake = new KeepAwake(system_awake_provider());  // lives as long as the process
    return *awake;
}

AwakeStatus keep_awake_status(KeepAwake& awake) {
    std::lock_guard lock(awake.mutex);
    return {awake.count, awake.guard != nullptr};
}

namespace {

// Asks the provider for the guard of the run of holds that began, outside the lock. The answer goes
// to the holds still counted; when every hold went meanwhile, a guard is given back at once.
void ask_provider(KeepAwake& awake) {
    auto answer = awake.provider->acquire(static_cast<std::uint32_t>(::getpid()));
    std::unique_ptr<platform::AwakeRequest> unneeded;
    {
        std::lock_guard lock(awake.mutex);
        awake.asking = false;
        if (answer) {
            if (awake.count > 0) awake.guard = std::move(*answer);
            else unneeded = std::move(*answer);
        }
    }
    if (unneeded) unneeded->release();
    if (!answer && !awake.failure_logged.test_and_set())
        host_log(fmt::format("[palvenor] could not keep the computer awake: {}", answer.error().text));
}

// The ask handed to a runner. A runner that drops it unrun (its pool stopped) leaves the next first
// hold free to ask again.
struct PendingAsk {
    explicit PendingAsk(KeepAwake& awake) : awake(&awake) {}
    PendingAsk(PendingAsk const&) = delete;
    PendingAsk& operator=(PendingAsk const&) = delete;
    KeepAwake* awake;
    bool ran = false;
    ~PendingAsk() {
        if (ran) return;
        std::lock_guard lock(awake->mutex);
        awake->asking = false;
    }
};

}  // namespace

AwakeStatus awake_acquire(KeepAwake& awake, AwakeRunner const& run) {
    bool ask = false;
    {
        std::lock_guard lock(awake.mutex);
        std::uint32_t const previous = awake.count;
        if (previous < std::numeric_limits<std::uint32_t>::max()) awake.count = previous + 1;
        // A first hold while an earlier run's ask is still out takes that ask's answer.
        if (previous == 0 && !awake.asking) ask = awake.asking = true;
    }
    if (ask) {
        if (run) {
            run([pending = std::make_shared<PendingAsk>(awake)] {
                pending->ran = true;
                ask_provider(*pending->awake);
            });
        } else {
            ask_provider(awake);
        }
    }
    return keep_awake_status(awake);
}

AwakeStatus awake_release(KeepAwake& awake, AwakeRunner const& run) {
    std::unique_ptr<platform::AwakeRequest> guard;
    AwakeStatus status;
    {
        std::lock_guard lock(awake.mutex);
        std::uint32_t const previous = awake.count;
        if (previous > 0) awake.count = previous - 1;
        if (previous <= 1) guard = std::move(awake.guard);
        status = {awake.count, awake.guard != nullptr};
    }
    if (guard) {
        if (run) run([given = std::shared_ptr<platform::AwakeRequest>(std::move(guard))] { given->release(); });
        else guard->release();
    }
    return status;
}

KeepAwakeHold keep_awake_hold(KeepAwake& awake, bool held, AwakeRunner run) {
    if (held) awake_acquire(awake, run);
    return KeepAwakeHold(awake, held, std::move(run));
}

}  // namespace palvenor::agent
