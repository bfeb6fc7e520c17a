#pragma once
// Keeping the computer awake while agents work: one process-wide count of the holds taken, and one
// power guard held while the count is above 0. The first hold asks the provider for a guard, the
// release of the last one gives it back. A provider failure goes to the host's log once per keep-awake
// (the process-wide one: once per process); the hold still counts. The provider's calls may take a while (the system's waits to see its
// inhibitor stay up): they run outside the lock, and on another thread when the holder gives a runner.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/awake.h"
#include "platform/error.h"

namespace palvenor::agent {

// The power request: a guard (platform/awake.h's held request, or none when nothing needs holding),
// or an error text.
class KeepAwakeProvider {
public:
    virtual ~KeepAwakeProvider() = default;
    virtual std::expected<std::unique_ptr<platform::AwakeRequest>, Error> acquire(std::uint32_t pid) = 0;
};

// The system's provider (platform/awake.h).
std::shared_ptr<KeepAwakeProvider> system_awake_provider();

// Hands a blocking job to another thread (a pool of the host's); empty: the job runs in the caller.
using AwakeRunner = std::function<void(std::function<void()>)>;

struct KeepAwake {
    explicit KeepAwake(std::shared_ptr<KeepAwakeProvider> provider) : provider(std::move(provider)) {}
    KeepAwake(KeepAwake const&) = delete;
    KeepAwake& operator=(KeepAwake const&) = delete;

    std::shared_ptr<KeepAwakeProvider> const provider;
    std::mutex mutex;  // guards what follows; never held across the provider's or the guard's calls
    std::unique_ptr<platform::AwakeRequest> guard;  // only while count >= 1
    std::uint32_t count = 0;
    bool asking = false;  // the provider is being asked for a guard; its answer goes to the holds then
    std::atomic_flag failure_logged;   // a provider failure is logged once
};

struct AwakeStatus {
    std::uint32_t count = 0;
    bool guard_held = false;
    bool operator==(AwakeStatus const&) const = default;
};

// The process-wide keep-awake with the system's provider, made on first use.
KeepAwake& keep_awake();

AwakeStatus keep_awake_status(KeepAwake& awake);
// The count goes up at once; the first hold of a run asks the provider through `run` (in the caller
// when it is empty), and the guard is held from the provider's answer on. Answered after the last
// hold went, the guard is released again.
AwakeStatus awake_acquire(KeepAwake& awake, AwakeRunner const& run = {});
// The release of the last hold gives the guard back through `run` (in the caller when it is empty).
AwakeStatus awake_release(KeepAwake& awake, AwakeRunner const& run = {});

// One holder's hold; dropping it releases what it counted (through the runner it was taken with). A
// hold taken with held = false counts nothing.
class KeepAwakeHold {
public:
    KeepAwakeHold(KeepAwake& awake, bool held, AwakeRunner run = {})
        : m_awake(&awake), m_held(held), m_run(std::move(run)) {}
    KeepAwakeHold(KeepAwakeHold&& other) noexcept
        : m_awake(other.m_awake), m_held(std::exchange(other.m_held, false)), m_run(std::move(other.m_run)) {}
    KeepAwakeHold& operator=(KeepAwakeHold&& other) noexcept {
        if (this != &other) {
            release();
            m_awake = other.m_awake;
            m_held = std::exchange(other.m_held, false);
            m_run = std::move(other.m_run);
        }
        return *this;
    }
    KeepAwakeHold(KeepAwakeHold const&) = delete;
    KeepAwakeHold& operator=(KeepAwakeHold const&) = delete;
    ~KeepAwakeHold() { release(); }

    bool held() const { return m_held; }
    void release() {
        if (std::exchange(m_held, false)) awake_release(*m_awake, m_run);
    }

private:
    KeepAwake* m_awake;
    bool m_held;
    AwakeRunner m_run;
};

// With held = true counts a hold (awake_acquire through `run`); with held = false only builds the
// handle.
KeepAwakeHold keep_awake_hold(KeepAwake& awake, bool held, AwakeRunner run = {});

}  // namespace palvenor::agent
