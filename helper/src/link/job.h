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
#include <variant>
#include <vector>

#include "helper/src/actions/action_records.h"
#include "helper/src/api/api.h"
#include "helper/src/home/channel.h"

namespace palvenor::helper {

struct Computer;
struct Config;
class LiveStatus;

// Periods of a job's life; tests shorten them.
struct JobTimings {
    std::chrono::milliseconds keep_alive{20'000};   // an empty progress report after this much silence
    std::chrono::milliseconds finish_retry{5'000};  // waits of 1x, 2x and 3x this between finish attempts
    int finish_attempts = 4;
    std::chrono::milliseconds clone{900'000};       // the longest git clone of a "code.open" job
};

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
};

// The text between double quotes with \" \\ \0 \t \r \n, and \u{hex} for other control
// characters, characters that are not printable and combining marks.
std::string quoted_text(std::string_view text);

// The worker thread's body: runs the job, then lowers `running_jobs` and `process_running_jobs`.
void job_worker(JobWork work);
// Runs one job to its end on this thread: log and status entries, the action beside its keep-alive,
// and the finish (or nothing, when the workspace ended the job first).
void run_job(JobWork const& work);
// Sends one empty progress report after each stretch of `period` without a stop message; ends on a
// stop message, a closed channel or a 409 (which sets `ended`).
void job_keep_alive(Receiver<std::monostate> stop, ApiClient const& client, std::string job_id,
                    std::atomic<bool>& ended, std::chrono::milliseconds period);

}  // namespace palvenor::helper
