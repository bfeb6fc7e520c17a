#pragma once
// Keeping the computer awake while agents work: one process-wide count of the holds taken, and one
// power guard held while the count is above 0. The first hold asks the provider for a guard, the
// release of the last one gives it back. A provider failure is printed once per process; the hold
// still counts.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace palvenor::agent {

// Keeps the computer awake while it exists; `release` is called once before it is dropped.
class AwakeGuard {
public:
    virtual ~AwakeGuard() = default;
    virtual void release() = 0;
};

// The power request: a guard (or none, when nothing needs holding), or an error text.
class KeepAwakeProvider {
public:
    virtual ~KeepAwakeProvider() = default;
    virtual std::expected<std::unique_ptr<AwakeGuard>, std::string> acquire(std::uint32_t pid) = 0;
};

// The system's provider (platform/awake.h).
std::shared_ptr<KeepAwakeProvider> system_awake_provider();

struct KeepAwake {
    explicit KeepAwake(std::shared_ptr<KeepAwakeProvider> provider) : provider(std::move(provider)) {}
    KeepAwake(KeepAwake const&) = delete;
    KeepAwake& operator=(KeepAwake const&) = delete;

    std::shared_ptr<KeepAwakeProvider> const provider;
    std::mutex mutex;  // held across the provider's calls, so holds and releases wait for them
    std::unique_ptr<AwakeGuard> guard;  // only while count >= 1
    std::uint32_t count = 0;
};

struct AwakeStatus {
    std::uint32_t count = 0;
    bool guard_held = false;
    bool operator==(AwakeStatus const&) const = default;
};

// The process-wide keep-awake with the system's provider, made on first use.
KeepAwake& keep_awake();

AwakeStatus keep_awake_status(KeepAwake& awake);
AwakeStatus awake_acquire(KeepAwake& awake);
AwakeStatus awake_release(KeepAwake& awake);

// One holder's hold; dropping it releases what it counted. A hold taken with held = false counts
// nothing.
class KeepAwakeHold {
public:
    KeepAwakeHold(KeepAwake& awake, bool held) : m_awake(&awake), m_held(held) {}
    KeepAwakeHold(KeepAwakeHold&& other) noexcept
        : m_awake(other.m_awake), m_held(std::exchange(other.m_held, false)) {}
    KeepAwakeHold& operator=(KeepAwakeHold&& other) noexcept {
        if (this != &other) {
            release();
            m_awake = other.m_awake;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }
    KeepAwakeHold(KeepAwakeHold const&) = delete;
    KeepAwakeHold& operator=(KeepAwakeHold const&) = delete;
    ~KeepAwakeHold() { release(); }

    bool held() const { return m_held; }
    void release() {
        if (std::exchange(m_held, false)) awake_release(*m_awake);
    }

private:
    KeepAwake* m_awake;
    bool m_held;
};

// With held = true counts a hold (awake_acquire); with held = false only builds the handle.
KeepAwakeHold keep_awake_hold(KeepAwake& awake, bool held);
// What dropping a hold does.
void keep_awake_release(KeepAwakeHold& hold);

}  // namespace palvenor::agent
