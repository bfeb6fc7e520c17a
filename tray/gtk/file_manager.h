#pragma once
// Showing a file in its folder: the desktop's file manager through its FileManager1 bus interface
// (ShowItems), else the folder opened with `xdg-open`.
#include <expected>
#include <filesystem>

#include "platform/error.h"

namespace palvenor::tray {

// How long the file manager may take to answer.
inline constexpr int kFileManagerTimeoutMs = 5000;

std::expected<void, Error> reveal_in_file_manager(std::filesystem::path const& path);

}  // namespace palvenor::tray
