#pragma once
// The helper's own Python package `palvenor`, carried as text and written into the helper home.
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace palvenor::helper {

// The package files in the order they are written: (file name, text).
std::vector<std::pair<std::string_view, std::string_view>> const& python_package_files();

// Writes python/palvenor/* under the home, leaving files whose bytes already match; answers the
// folder "python" (the one that goes on PYTHONPATH).
std::expected<std::filesystem::path, Error> install_python_package(std::filesystem::path const& home);

}  // namespace palvenor::helper
