#pragma once
// The folder browser: a folder's canonical path, name, parent, breadcrumbs and sorted subfolders. With a
// boundary root the parent and the breadcrumbs stop at that root, so the browser offers no way out of it.
#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace-paths/listing.h"

namespace palvenor::paths {

struct FolderLimits {
    std::size_t max_subfolders = 1000;
};

// The root that the browser must not leave: its name labels the topmost crumb.
struct BoundaryRoot {
    std::string name;
    std::filesystem::path folder;  // canonical
};

// Never fails: a failure is a listing whose status is "not_found" or "not_a_folder".
Listing browse_folder(std::filesystem::path const& path, std::optional<BoundaryRoot> const& boundary,
                      FolderLimits const& limits = {});

struct Subfolders {
    std::vector<Place> folders;
    bool truncated = false;
};

// The folder's subfolders and links to folders, names beginning "." left out, sorted by
// compare_folder_names and cut to the limit. An unreadable folder has none.
Subfolders list_subfolders(std::filesystem::path const& folder, FolderLimits const& limits = {});

// "~" alone or "~/..." becomes the account's home folder joined with the rest (after the leading "~"
// and the "/" that follow it); any other text, "~\\..." included, is a path as it stands.
std::filesystem::path expand_home(std::string const& text);

// The last name of the path, or the whole path for the top folder.
std::string folder_name(std::filesystem::path const& path);

// The parent's text, empty where the browser offers none.
std::string parent_in_root(std::filesystem::path const& folder, std::optional<BoundaryRoot> const& boundary);

// The crumbs from the top (the boundary root or "/") down to the folder.
std::vector<Place> folder_breadcrumbs(std::filesystem::path const& folder, std::optional<BoundaryRoot> const& boundary);

// Lower-cased names (full mapping) as UTF-8 bytes, then the names themselves.
std::strong_ordering compare_folder_names(std::string_view a, std::string_view b);

}  // namespace palvenor::paths
