#pragma once
// The live status of one runner: its `Status` record in memory, published to the workspace folder's
// "status.json" on every change unless another live helper process owns that file, the runner is
// stopping, or a newer runner of this process took the workspace over; the heartbeat that keeps the
// file fresh; the liveness test that keeps processes out of each other's way; and the marks of
// "stopped" made from outside a runner.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/src/home/status.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/json.h"

namespace palvenor::helper {

// Periods of the live status; tests shorten them.
struct LiveStatusTimings {
    std::chrono::milliseconds heartbeat{15'000};   // the heartbeat writes once the last write is this old
};

// A status written less than this long ago in a live state counts as served.
inline constexpr std::uint64_t kLiveSeconds = 46;
inline constexpr std::size_t kMaxStatusJobs = 20;

// The newest live status of a folder in this process owns its file. One begun while an older one of
// the same folder is still held (by the jobs of a stopped runner that run on) takes it over: it starts
// with the older one's list of jobs, the older one's job starts and ends go into it from then on, and
// the older one writes nothing more.
//
// A live status of another process in the file holds back every write, unless this status's runner
// holds the workspace's runner lock (`runner_lock`): while it does, no other runner serves the
// workspace, and such a status is one that its process left when it ended without marking it stopped
// (killed, say), which is written over.
class LiveStatus {
public:
    LiveStatus(std::filesystem::path folder, Status record, std::shared_ptr<std::atomic<bool> const> stop,
               LiveStatusTimings timings, std::weak_ptr<platform::FileLock const> runner_lock = {});

    std::filesystem::path const& folder() const { return m_folder; }

    // Publishes the record (the last step of every setter); nothing once a newer status took over.
    void change_status();
    // Publishes when the last successful write is at least the heartbeat period old.
    void heartbeat();
    void set_identity(json::Value const& helper);
    void set_name(std::string_view name);
    // State "online", empty message, the offer lists rebuilt by `fill_offers` (link/offers.h).
    void online(std::function<void(Status&)> const& fill_offers);
    // The offer lists rebuilt by `fill_offers`; state and message unchanged.
    void set_apps(std::function<void(Status&)> const& fill_offers);
    void set_state(std::string_view state, std::string_view message);
    // Into the newer status, once one took over.
    void job_started(std::string_view id, std::string_view title, std::string_view asked_by);
    void job_finished(std::string_view id, std::optional<std::string_view> error);
    void agents_state(std::string_view reason, std::string_view device);
    void agents_no_tools(std::string_view device);
    void agents_running(std::uint32_t tasks, std::string_view device);
    void agents_error(std::string_view message, std::string_view device);
    Status snapshot() const;
    // Whether a write of the file has succeeded yet.
    bool written() const { return m_written.load(); }

private:
    friend std::shared_ptr<LiveStatus> status_begin(std::filesystem::path const& folder, Status initial,
                                                    std::shared_ptr<std::atomic<bool> const> stop,
                                                    LiveStatusTimings timings,
                                                    std::weak_ptr<platform::FileLock const> runner_lock);
    // Hands the file over to `newer`, a status of the same folder begun after this one and not yet
    // published.
    void give_way_to(std::shared_ptr<LiveStatus> const& newer);
    template <class F>
    void change(F&& f);
    // Changes the record and publishes it, unless a newer status took over: answers that one then.
    template <class F>
    std::shared_ptr<LiveStatus> change_or_newer(F&& f);

    std::filesystem::path m_folder;
    mutable std::mutex m_status_lock;
    Status m_record;
    std::shared_ptr<LiveStatus> m_newer;   // under m_status_lock: the status that took over from this one
    std::mutex m_last_write_lock;
    std::chrono::steady_clock::time_point m_last_write;
    // One publish of the folder at a time, from the read to the write, shared with the statuses this
    // one took over from and the one that takes over from it.
    std::shared_ptr<std::mutex> m_publish_lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<bool> const> m_stop;
    LiveStatusTimings m_timings;
    std::weak_ptr<platform::FileLock const> m_runner_lock;   // held while the runner holds the workspace
    // The folder held a "config.json" when the status began: once that is gone (the workspace was
    // unpaired), nothing is written, so that no folder holding only "status.json" is made again.
    bool m_paired_folder = false;
    std::atomic<bool> m_written{false};
};

// Makes the live status with this process's id and the program's version and publishes it; it takes
// over from an older status of the folder that is still held in this process. `runner_lock`: the
// workspace's runner lock as the runner holds it, when it could be made.
std::shared_ptr<LiveStatus> status_begin(std::filesystem::path const& folder, Status initial,
                                         std::shared_ptr<std::atomic<bool> const> stop,
                                         LiveStatusTimings timings = {},
                                         std::weak_ptr<platform::FileLock const> runner_lock = {});

// The operations of the live status under their own names.
inline void change_status(LiveStatus& s) { s.change_status(); }
inline void status_heartbeat(LiveStatus& s) { s.heartbeat(); }
inline void status_set_identity(LiveStatus& s, json::Value const& helper) { s.set_identity(helper); }
inline void status_set_name(LiveStatus& s, std::string_view name) { s.set_name(name); }
inline void set_state(LiveStatus& s, std::string_view state, std::string_view message) { s.set_state(state, message); }
inline void status_job_started(LiveStatus& s, std::string_view id, std::string_view title, std::string_view by) {
    s.job_started(id, title, by);
}
inline void status_job_finished(LiveStatus& s, std::string_view id, std::optional<std::string_view> error) {
    s.job_finished(id, error);
}
inline void status_agents_state(LiveStatus& s, std::string_view reason, std::string_view device) {
    s.agents_state(reason, device);
}
inline void status_agents_no_tools(LiveStatus& s, std::string_view device) { s.agents_no_tools(device); }
inline void status_agents_running(LiveStatus& s, std::uint32_t tasks, std::string_view device) {
    s.agents_running(tasks, device);
}
inline void status_agents_error(LiveStatus& s, std::string_view message, std::string_view device) {
    s.agents_error(message, device);
}
inline Status status_snapshot(LiveStatus const& s) { return s.snapshot(); }

// Whole seconds since 1970 now; none before 1970.
std::optional<std::uint64_t> system_seconds();
// Whole seconds since 1970 now (0 before 1970).
std::uint64_t unix_now();

// Live: state "starting", "online" or "offline" and written less than 46 s ago (always live when the
// clock is before 1970; a time in the future counts as age 0).
bool status_is_live(Status const& status);
bool status_is_live_at(Status const& status, std::optional<std::uint64_t> now);

// The lock that keeps a workspace to one runner at a time, in this process and in others: a file
// beside the workspace folder (outside it, so that unpairing can remove the folder while a runner
// holds the lock), holding the id of the process that holds it.
std::filesystem::path runner_lock_path(std::filesystem::path const& workspace_dir);
// Takes the lock without waiting and writes this process's id into it. Errors: the platform's lock
// error, of the kind `platform::FileLockFailure::busy` when another runner holds it. Let go on a
// workspace that was unpaired meanwhile, the lock removes its file (and the home's empty folder of
// workspaces), unless another runner has taken it by then.
std::expected<std::shared_ptr<platform::FileLock const>, Error> take_runner_lock(std::filesystem::path const& workspace_dir);
// The lock for a runner about to start: false when another runner holds it; otherwise true, with
// `lock` holding it, or left empty when the lock cannot be made at all (then the status alone tells).
bool take_runner_lock_unless_held(std::filesystem::path const& workspace_dir,
                                  std::shared_ptr<platform::FileLock const>& lock);
// Removes the workspace's lock file unless a runner holds it.
void remove_runner_lock_unless_held(std::filesystem::path const& workspace_dir);
// The id of the process that the lock file names; 0 when it names none.
std::uint32_t runner_lock_holder(std::filesystem::path const& workspace_dir);

// Marks the folder's file "stopped" when this process wrote it.
void mark_stopped(std::filesystem::path const& folder);
// mark_stopped for every workspace folder of the home, as the process ends: from then on no status
// of this process in that home is written as anything but "stopped".
void mark_all_stopped(std::filesystem::path const& home);

}  // namespace palvenor::helper
