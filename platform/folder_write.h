#pragma once
// Writing a file into a subfolder that must not be a link: the subfolder is created when missing and
// opened without following a link at its name, the file is written to a fresh temporary file inside
// it and renamed over its name (a link standing at the name is replaced, never followed).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palvenor::platform {

enum class FolderWriteStep { Folder, File };

struct FolderWriteError {
    FolderWriteStep step;
    std::string text;  // the system's message (os_error_text)
};

// Creates `parent` with its missing ancestors, then `parent`/`folder` (one name), and replaces
// `parent`/`folder`/`file` (one name) with `bytes`.
std::expected<void, FolderWriteError> write_in_own_folder(std::filesystem::path const& parent, std::string const& folder,
                                                          std::string const& file, std::string_view bytes);

}  // namespace palvenor::platform
