#pragma once
// The folder jobs folders.list and folders.pick, and the process-wide folder-picker cell.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "workspace-paths/roots.h"

namespace palvenor::helper {

// Takes a start folder ("" for none); gives the chosen folder, or nothing when cancelled.
using FolderPicker = std::function<std::optional<std::string>(std::string const& start)>;

// Fills the cell once; later calls are dropped.
void register_folder_picker(FolderPicker picker);
bool folder_picker_registered();

json::Value folders_list(std::string const& path, std::vector<paths::RootEntry> const& roots, bool shared);
std::expected<json::Value, Error> pick_folder(std::string const& start);
// The folders.pick job: refuses on a shared helper, resolves the start folder, asks the picker.
std::expected<json::Value, Error> folders_pick(json::Value const& inputs, std::vector<paths::RootEntry> const& roots,
                                               bool shared);
std::optional<std::filesystem::path> resolve_start_folder(std::string const& text,
                                                          std::vector<paths::RootEntry> const& roots, bool shared);
std::string path_text(std::filesystem::path const& path);

}  // namespace palvenor::helper
