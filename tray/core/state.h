#pragma once
// The tray app's shared state: the helper home, the computer's name and the process's runners, read
// without a lock, and four slots, each behind a mutex of its own that is held only to copy, replace or
// take out its value and never together with another.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "helper/src/home/home.h"
#include "helper/src/link/runner_set.h"
#include "tray/core/options.h"
#include "tray/core/periods.h"
#include "tray/core/status_cache.h"

namespace palvenor::tray {

// Pairing progress for the page: seven texts, empty when unset.
struct PairingView {
    std::string state;   // "starting", "waiting", "expired", "failed" or "approved"
    std::string code;
    std::string approve_url;
    std::string workspace;
    std::string id;      // the new workspace's key, from "waiting" on
    std::string mode;
    std::string message;
    friend bool operator==(PairingView const&, PairingView const&) = default;
};

// One value behind its own mutex.
template <class T>
class Slot {
public:
    std::optional<T> get() const {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_lock);
        m_value = std::move(value);
    }
    std::optional<T> take() {
        std::lock_guard lock(m_lock);
        return std::exchange(m_value, std::nullopt);
    }
    // Runs `f` on the slot's value with the slot's lock held.
    template <class F>
    decltype(auto) locked(F&& f) {
        std::lock_guard lock(m_lock);
        return std::forward<F>(f)(m_value);
    }

private:
    mutable std::mutex m_lock;
    std::optional<T> m_value;
};

struct AppState {
    std::filesystem::path home;
    std::string hostname;
    std::unique_ptr<helper::RunnerSet> run;
    Slot<PairingView> pairing;
    Slot<std::shared_ptr<std::atomic<bool>>> pairing_job;   // the stop flag of the pairing under way
    Slot<helper::WorkspaceDir> pending_pairing;
    Slot<std::string> link;                                 // a deep link's workspace address
    std::atomic<bool> has_service{false};                   // the service is installed, as the tray thread last asked
    std::atomic<bool> exiting{false};                       // the app's exit has begun: no more passes or restarts
    CommandPeriods periods{};                               // the page commands' periods and limits
    AppOptions options{};                                   // what the app was started with
    StatusCache statuses;                                   // the workspaces' status files, read when changed
};

}  // namespace palvenor::tray
