#pragma once
// Scratch working folders for sessions opened without one: "agent-sessions/<name>-<unix ms>" in the
// agent-host home, removed once nothing in them changed for a week.
#include <chrono>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace palvenor::agent {

// A new, empty folder; a name taken already moves on to the next millisecond.
// Error: "could not create session dir: {}".
std::expected<std::filesystem::path, Error> make_session_dir(std::filesystem::path const& home,
                                                             std::string_view name);

// Removes the scratch folders whose newest change (the folder or anything in it) is more than
// `max_age` old, except those in `keep` (the working folders of known sessions). Never fails.
void prune_session_dirs(std::filesystem::path const& home, std::set<std::filesystem::path> const& keep,
                        std::chrono::seconds max_age = std::chrono::seconds(604800));

}  // namespace palvenor::agent
