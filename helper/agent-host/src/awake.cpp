/*
 * Ties the hold count to the platform's awake request. keep_awake_hold counts through
 * awake_acquire and returns a handle whose release or destruction calls awake_release, so each
 * counted hold needs its one handle. The adapter classes wrap the platform request as a guard, and
 * the status functions report the count and the guard separately because they can differ after a
 * failure.
 */
#include "helper/agent-host/src/awake.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "platform/awake.h"

namespace palvenor::agent {

namespace {

std::atomic_flag g_error_printed = ATOMIC_FLAG_INIT;

class SystemGuard final : public AwakeGuard {
public:
    explicit SystemGuard(std::unique_ptr<platform::AwakeRequest> request) : m_request(std::move(request)) {}
    void release() override { m_request->release(); }

private:
    std::unique_ptr<platform::AwakeRequest> m_request;
};

class SystemProvider final : public KeepAwakeProvider {
public:
    // The platform request takes no process id, so the argument is ignored.
    std::expected<std::unique_ptr<AwakeGuard>, std::string> acquire(std::uint32_t) override {
        auto request = platform::request_awake();
        if (!request) return std::unexpected(request.error().text);
        return std::make_unique<SystemGuard>(std::move(*request));
    }
};

}  // namespace

std::shared_ptr<KeepAwakeProvider> system_awake_provider() { return std::make_shared<SystemProvider>(); }

KeepAwake& keep_awake() {
    // Never deleted, so a hold dropped during static destruction still finds a live mutex.
    static KeepAwake* const awake = new KeepAwake(system_awake_provider());  // lives as long as the process
    return *awake;
}

AwakeStatus keep_awake_status(KeepAwake& awake) {
    std::lock_guard lock(awake.mutex);
    return {awake.count, awake.guard != nullptr};
}

AwakeStatus awake_acquire(KeepAwake& awake) {
    std::lock_guard lock(awake.mutex);
    std::uint32_t const previous = awake.count;
    // Stops at the maximum: wrapping to 0 would make the next hold ask for a second guard.
    if (previous < std::numeric_limits<std::uint32_t>::max()) awake.count = previous + 1;
    // After a failed request, later holds do not try again until the count has gone back to 0.
    if (previous == 0) {
        auto answer = awake.provider->acquire(static_cast<std::uint32_t>(::getpid()));
        if (answer) {
            awake.guard = std::move(*answer);
        } else if (!g_error_printed.test_and_set()) {
            std::fputs(fmt::format("[palvenor] could not keep the computer awake: {}\n", answer.error()).c_str(),
                       stderr);
        }
    }
    return {awake.count, awake.guard != nullptr};
}

AwakeStatus awake_release(KeepAwake& awake) {
    std::lock_guard lock(awake.mutex);
    std::uint32_t const previous = awake.count;
    if (previous > 0) awake.count = previous - 1;
    // An extra release at 0 also comes here and finds no guard. Moving the guard out leaves the
    // member null, so the returned status shows none held.
    if (previous <= 1) {
        if (auto guard = std::move(awake.guard)) guard->release();
    }
    return {awake.count, awake.guard != nullptr};
}

KeepAwakeHold keep_awake_hold(KeepAwake& awake, bool held) {
    // The handle's constructor only records the flag, so the counting has to happen here.
    if (held) awake_acquire(awake);
    return KeepAwakeHold(awake, held);
}

void keep_awake_release(KeepAwakeHold& hold) { hold.release(); }

}  // namespace palvenor::agent
