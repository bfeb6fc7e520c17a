#pragma once
// One claimed job on this computer: what the runner hands the job's worker thread, what the worker
// hands an action, and the worker itself (log and status entries, the keep-alive, the end of a job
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

namespace palvenor::paths {
struct RootEntry;
}

namespace palvenor::helper {

struct App;
struct ActionsSetup;
struct ActionScan;
struct Computer;
struct Config;
class LiveStatus;

// Progress of a running action: (fraction or none, message) -> true to go on, false once the job
// has ended in the workspace (the action is then to stop its work). Safe to call from any thread;
// each call makes one request and blocks until it is answered.
using JobProgress = std::function<bool(std::optional<double> progress, std::string_view message)>;

// What a job's worker hands an action besides the job. Everything here is read only.
struct ActionContext {
    std::string workspace;                                   // the pairing's workspace address
    std::string helper_id;                                   // this helper's id in the workspace
    std::shared_ptr<std::vector<App> const> apps;            // the apps this computer offers
    std::shared_ptr<Computer const> computer;                // its `env` reaches an action's process
    std::shared_ptr<ActionsSetup const> setup;               // the workspace's actions folder set-up
    std::shared_ptr<ActionScan const> scan;                  // the action catalogue of that folder
    std::shared_ptr<std::vector<paths::RootEntry> const> roots;  // this job's storage roots
    JobProgress progress;
    std::shared_ptr<std::atomic<bool> const> ended;          // true once the workspace ended the job
    bool shared = false;                                     // a shared helper never opens windows
};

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
