#pragma once
// The action catalogue that goes into the manifest, the dispatch of one claimed job, the built-in
// actions open and launch, and the preparation of a workspace's actions folder.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "helper/src/actions/action_records.h"
#include "helper/src/api/api.h"
#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

struct Config;
struct Computer;

// The catalogue: built-in actions first, then the Python ones (a shared helper leaves out the
// interactive ones and offers none that opens a window).
std::vector<ActionDecl> list_actions(std::size_t apps_count, bool shared, std::vector<ActionDecl> const& python);

// Runs one claimed job (not agents.* or code.open); outputs or an error sentence.
JobResult run_action(JobRecord const& job, ActionContext const& context);

// Creates the workspace's actions folder and writes the Python package into the home.
std::expected<ActionsSetup, Error> actions_dir(std::filesystem::path const& home,
                                               std::filesystem::path const& workspace_folder,
                                               Config const& config, Computer const& computer);

}  // namespace palvenor::helper
