#pragma once
// One claimed job on this computer: what the runner hands the job's worker thread, and the worker
// itself (log and status entries, the keep-alive, the end of a job
// in the workspace, and the finish with its bounded retry).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helper/src/actions/action_records.h"
#include "helper/src/api/api.h"
#include "helper/src/home/channel.h"

namespace palvenor::helper {

struct Computer;
struct Config;
class HeldFile;
class LiveStatus;

// Periods of a job's life; tests shorten them.
struct JobTimings {
    std::chrono::milliseconds keep_alive{20'000};   // an empty progress report after this much silence
    // While the workspace cannot be reached, the finish is tried again after 1x, 2x, 3x ... this,
    // at most `finish_retry_max` apart, until it answers or the runner stops.
    std::chrono::milliseconds finish_retry{5'000};
    std::chrono::milliseconds finish_retry_max{60'000};
    std::chrono::milliseconds clone{900'000};       // the longest git clone of a "code.open" job
};

// A job this process claimed, until its worker has finished it (or let it go). At a stop, the stop
// finishes it when its worker has not taken the finish by then. While it is held, the workspace's
// held file (when there is one) keeps it, with its actions' groups and its result, until it is
// finished; one let go unfinished stays there for the next runner or run.
struct HeldJob {
    std::string id;
    std::shared_ptr<ApiClient const> client;
    std::shared_ptr<HeldFile> file;          // null: kept in no file
    std::atomic<bool> finish_taken{false};   // by the worker's finish or the stop's, whichever is first
    // What a stop that takes the finish sends: the result an earlier run left for the job, else the
    // job failed as stopped while running.
    std::optional<JobResult> left_result;
};

// One claim of an offered job, begun only while the process is not stopping. A stop waits for the
// claims under way; a job they claim is held (`hold`) like every other.
class JobClaim {
public:
    JobClaim(JobClaim&& other) noexcept : m_open(std::exchange(other.m_open, false)) {}
    JobClaim(JobClaim const&) = delete;
    JobClaim& operator=(JobClaim const&) = delete;
    JobClaim& operator=(JobClaim&&) = delete;
    ~JobClaim();
    std::shared_ptr<HeldJob> hold(std::string id, std::shared_ptr<ApiClient const> client,
                                  std::shared_ptr<HeldFile> file = nullptr);

private:
    friend std::optional<JobClaim> begin_job_claim();
    JobClaim() = default;
    bool m_open = true;
};

// A claim, or nothing once the process's jobs stop (the offer stays with the workspace).
std::optional<JobClaim> begin_job_claim();
// The held job let go: its finish was sent, given up, or is not owed.
void release_held_job(std::shared_ptr<HeldJob> const& job);
// Whether the process's jobs stop (stop_jobs was called).
bool jobs_stopping();
// Wakes the finishes that wait for the workspace, to look at their runner's stop flag.
void wake_job_finishes();

// Periods of the stop of a process's jobs.
struct JobStopTimings {
    std::chrono::milliseconds own_finishes{2'000};    // after the actions' kills: the workers' own finishes
    std::chrono::milliseconds stop_finishes{2'000};   // then the stop's finishes of the jobs still held
};

// The stop of this process's jobs, at its end: from here on no runner claims a job and no worker starts
// an action (a job claimed but not begun is finished as failed, saying the helper stopped); the
// running actions are killed (`kill_actions`); a finish that waits for the workspace is tried at once;
// and every job still held once its worker's own finish had its time is finished here, as failed.
// The jobs whose results could not be reported by then are said in one line per workspace: they
// stay in its held file for the next run. Returns within the kills and the two periods of `timings`.
void stop_jobs(std::function<void()> const& kill_actions, JobStopTimings const& timings = {});

// Runs one action that is neither "agents." nor "code.open" (the actions' `run_action`).
using ActionRunner = std::function<JobResult(JobRecord const& job, ActionContext const& context)>;

// What the runner hands a job's worker thread.
struct JobWork {
    std::filesystem::path home;
    std::string helper_id;
    JobRecord job;
    std::shared_ptr<std::vector<App> const> apps;
    std::shared_ptr<ActionsSetup const> setup;
    std::shared_ptr<ActionScan const> scan;
    std::shared_ptr<Computer const> computer;
    std::shared_ptr<ApiClient const> client;
    std::shared_ptr<Config const> config;
    std::shared_ptr<LiveStatus> status;
    std::shared_ptr<std::atomic<unsigned>> running_jobs;
    bool shared = false;
    JobTimings timings{};
    ActionRunner run_action;   // every action but the agents jobs and the coding-tool opener
    std::shared_ptr<std::atomic<bool> const> stop;   // the runner's stop flag; null: none
    std::shared_ptr<HeldJob> held;                   // null: a job the process does not hold
};

// The text between double quotes with \" \\ \0 \t \r \n, and \u{hex} for other control
// characters, characters that are not printable and combining marks.
std::string quoted_text(std::string_view text);

// The worker thread's body: runs the job, then lowers `running_jobs` (earlier, when the finish waits
// for the workspace) and `process_running_jobs`, and lets the held job go.
void job_worker(JobWork work);
// Runs one job to its end on this thread: log and status entries, the action beside its keep-alive,
// and the finish (or nothing, when the workspace ended the job first). `free_slot` is called when the
// result has to wait for the workspace, so that the job's slot can take another job meanwhile.
void run_job(JobWork const& work, std::function<void()> const& free_slot = {});
// Reports, once each, the jobs of the workspace's held file that no worker of this process reports:
// those of earlier runs that ended without finishing them (as failed, "The helper stopped before the
// job ended", unless a result of theirs waits) and those a stopped runner of this process let go.
// Each report runs on a thread that `start` starts; returns once each was reported, was turned away,
// or waits for the workspace to answer. Every answer but a gateway's passing failure ends the job's
// report, and each job gets a line that says what became of it (reported, dropped, or waiting for the
// next run), with or without a result.
void report_left_jobs(std::shared_ptr<HeldFile> const& file, std::shared_ptr<ApiClient const> const& client,
                      JobTimings const& timings,
                      std::shared_ptr<std::atomic<bool> const> const& stop,
                      std::function<void(std::function<void()>)> const& start);

// Sends one empty progress report after each stretch of `period` without a stop message; ends on a
// stop message, a closed channel or a 409 (which sets `ended`).
void job_keep_alive(Receiver<std::monostate> stop, ApiClient const& client, std::string job_id,
                    std::atomic<bool>& ended, std::chrono::milliseconds period);

}  // namespace palvenor::helper
