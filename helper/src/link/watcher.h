#pragma once
// The change watcher of one runner: it rescans the person's app lists, the actions folder, the apps,
// the mounted network storage and the workspace's roots, apps and name, refills the offers and
// republishes the manifest when something changed, keeps this computer's name up to date, looks for
// a newer helper and restarts into a ready one when nothing runs.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "helper/src/home/channel.h"
#include "helper/src/link/run.h"
#include "helper/src/actions/scripts.h"

namespace palvenor::helper {

struct Offers;

// What the runner hands its watcher.
struct WatchStart {
    std::filesystem::path home;
    std::filesystem::path workspace_dir;
    std::shared_ptr<ActionsSetup const> setup;
    ActionsSnapshot snapshot;
    std::optional<std::filesystem::path> program;
    std::shared_ptr<LiveStatus> status;
    std::shared_ptr<std::atomic<bool>> stop;          // the runner set's stop flag
    std::shared_ptr<std::atomic<bool> const> done;    // set when the runner ended by itself
    bool update_switch = true;
    bool restart_switch = true;
    std::shared_ptr<ApiClient const> client;
    std::shared_ptr<Config const> config;
    std::shared_ptr<Computer const> computer;
    std::shared_ptr<Offers> offers;
    bool shared = false;
    RunnerOptions options{};
    std::shared_ptr<Receiver<std::monostate>> wake;   // closed at the runner's end; none: rounds only sleep
};

// Rounds until the stop flag (or the runner's end) is seen.
void watch_loop(WatchStart start);

}  // namespace palvenor::helper
