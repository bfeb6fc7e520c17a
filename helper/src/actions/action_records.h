#pragma once
// The records that the action jobs, the action process environment and the Python runner share:
// what reading an actions folder found, a workspace's actions set-up and what an action job reads
// from its runner.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/src/actions/apps.h"
#include "platform/json.h"
#include "platform/process.h"
#include "workspace-paths/roots.h"
#include "workspace-paths/folders.h"

namespace palvenor::helper {

// An action of the catalogue: a JSON object with insertion-ordered keys (id, name, description, ...).
using ActionDecl = json::Value;

// An ordered map from variable name to value, sorted by name in byte order.
using EnvMap = std::map<std::string, std::string>;

// Where an action comes from: its file in the actions folder and its interpreter name ("" for the
// default Python).
struct ActionFile {
    std::string file;
    std::string interpreter;
    bool operator==(ActionFile const&) const = default;
};

// What reading a workspace's actions folder found.
struct ActionScan {
    std::vector<ActionDecl> actions;             // Python declarations in manifest order, without "file"
    std::vector<json::Value> errors;             // {file, error} objects, as the manifest gave them
    std::map<std::string, ActionFile> files;     // action id -> its file and interpreter
};

// A workspace's actions set-up.
struct ActionsSetup {
    std::filesystem::path actions_folder;
    std::filesystem::path package_folder;        // the folder "python" in the helper home
    std::vector<std::string> python;             // the default interpreter's command; empty: look for one
    std::map<std::string, std::vector<std::string>> interpreters;
};

// A job's progress reporter: an optional fraction and a message; false once the job has ended in
// the workspace.
using ProgressReporter = std::function<bool(std::optional<double> fraction, std::string const& message)>;

// Told of each process group an action starts, while the group's leader runs, so that a later run
// can end the group should this process end without ending it.
using GroupRecorder = std::function<void(platform::ProcessMark const& leader)>;

// The periods of the "open" and "launch" actions.
struct LaunchTimings {
    std::chrono::milliseconds watch{1'900};      // an app that quits within this fails the job
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds open_limit{30'000};
};

// What an action job reads from its runner; the action only reads it.
struct ActionContext {
    std::string workspace;                       // the workspace's address
    std::string helper_id;
    std::vector<App> apps;                       // the apps this computer offers
    EnvMap env;                                  // the computer's own environment additions
    ActionsSetup setup;
    ActionScan scan;
    std::vector<paths::RootEntry> roots;
    ProgressReporter reporter;
    std::shared_ptr<std::atomic<bool>> stop;     // set when the job ended in the workspace; may be null
    GroupRecorder record_group;                  // may be empty
    bool shared = false;
    LaunchTimings launch{};
};

// Turns the Python package's manifest answer into a scan: the first declaration of an id wins,
// declarations without an id or file, or named "open" or "launch", are dropped.
ActionScan read_action_scan(json::Value const& answer);

// The account's profile folder, when the system gives one.
std::optional<std::filesystem::path> profile_folder();

using paths::expand_home;

}  // namespace palvenor::helper
