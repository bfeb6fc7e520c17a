#pragma once
// Self-update: the copy an earlier update left behind, the start of an updated helper, the check
// for a newer helper, and whether one is ready.
#include <filesystem>

#include "helper/src/api.h"

namespace palvenor::helper {

// Deletes "{program}.old"; failures are ignored.
void remove_old_program(std::filesystem::path const& program);

// 75 under the service manager (PALVENOR_HELPER_SERVICE set); otherwise starts the program of that
// folder with this process's arguments and answers 0, or logs why it could not and answers 1.
int start_updated_helper(std::filesystem::path const& program_folder);

// Asks the workspace for a newer helper and puts it in place, logging its own lines.
void apply_update(ApiClient const& client, std::filesystem::path const& home, std::filesystem::path const& program);

// Whether a newer build is ready to start at the program's path.
bool newer_build_ready(std::filesystem::path const& program);

}  // namespace palvenor::helper
