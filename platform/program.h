#pragma once
// The running program's own file.
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/error.h"

namespace palvenor::platform {

// The canonical path of the running program, or nullopt when it cannot be found or resolved.
std::optional<std::filesystem::path> program_path();
// The same, or the system's error text when it cannot be found.
std::expected<std::filesystem::path, Error> find_program_path();

}  // namespace palvenor::platform
