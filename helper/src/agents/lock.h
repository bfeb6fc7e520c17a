#pragma once
// The agents lock: one small file per workspace in the agent-host home ("lock-{slug}") naming the
// process that hosts that workspace's agents. A record counts while its holder keeps rewriting it
// (at most 45 s old). Reading, deciding and replacing happen under a lock on the agent-host home
// folder, so two processes never both take a free lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace palvenor::helper {

struct Holder {
    std::string app;
    std::uint32_t pid = 0;
    std::uint64_t at = 0;  // Unix seconds of the last take
    friend bool operator==(Holder const&, Holder const&) = default;
};

struct LockOptions {
    // Unix seconds now; none when the clock reads earlier than 1970. Empty: the system clock.
    std::function<std::optional<std::uint64_t>()> now;
    std::chrono::seconds live{45};             // the oldest record that still counts
    std::chrono::milliseconds folder_lock{5000};  // waiting for another process's decision
};

std::filesystem::path agents_lock_path(std::filesystem::path const& home, std::string_view workspace);
// Compact JSON: {"app":..,"pid":..,"at":..}.
std::string holder_text(Holder const& holder);
// The live record of the workspace's lock file, or none (missing, unreadable, not a record, lapsed).
std::optional<Holder> read_agents_lock(std::filesystem::path const& home, std::string_view workspace,
                                       LockOptions const& options = {});
// None: this process holds the lock now (its record was written). A Holder: another process holds it
// (its live record, as read; nothing written). A record that could not be written is not held:
// "could not take the agents lock: {}".
std::expected<std::optional<Holder>, Error> take_agents_lock(std::filesystem::path const& home,
                                                             std::string_view workspace, std::string_view app,
                                                             LockOptions const& options = {});
// Deletes the workspace's lock file when its live record names this process.
void free_agents_lock(std::filesystem::path const& home, std::string_view workspace, LockOptions const& options = {});
// Deletes every "lock-*" file of the agent-host home whose record names this process, whatever its age.
void release_agent_locks();
void release_agent_locks(std::filesystem::path const& home);

}  // namespace palvenor::helper
