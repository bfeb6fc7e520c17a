#pragma once
// The running program's own file.
#include <filesystem>
#include <optional>

namespace palvenor::platform {

// The canonical path of the running program, or nullopt when it cannot be found or resolved.
std::optional<std::filesystem::path> program_path();

}  // namespace palvenor::platform
