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
#include <vector>

#include "helper/src/api.h"

namespace palvenor::helper {

struct App;
struct ActionsSetup;
struct ActionScan;
struct Computer;
struct Config;
class LiveStatus;

// The context an action reads (`ActionContext`) and the progress callback type (`ProgressReporter`)
// are the action records' (helper/src/action_records.h).

// Periods of a job's life; tests shorten them.
struct JobTimings {
    std::chrono::milliseconds keep_alive{20'000};   // an empty progress report after this much silence
    std::chrono::milliseconds finish_retry{5'000};  // waits of 1x, 2x and 3x this between finish attempts
    int finish_attempts = 4;
};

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
};

}  // namespace palvenor::helper
