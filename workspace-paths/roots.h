#pragma once
// Storage roots and workspace paths: the roots this computer sees, which of them are present, and the
// resolution of "<root>:<path>" and full local paths into checked local paths that never climb out of
// their root (not even through a link) and, for a shared helper, never leave the roots.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::paths {

// One storage root as this computer sees it.
struct RootEntry {
    std::string name;  // exactly as the workspace gave it
    std::string path;  // the configured local folder, trimmed; not canonical, may be missing
    bool operator==(RootEntry const&) const = default;
};

enum class PathErrorKind { NotFound, Refused };

// The failure of a path resolution; `message` is a sentence for people without a final full stop.
struct PathError {
    PathErrorKind kind;
    std::string message;
    bool operator==(PathError const&) const = default;
};

enum class Shared { No, Yes };     // a shared helper reaches nothing but the roots
enum class MustExist { No, Yes };  // No: a place that does not exist yet is accepted

// The roots of the workspace's root items (a JSON array of {"name", <system key>: folder}), with the
// local overrides (root name to folder; a blank folder hides that root). Never fails: unusable items
// are skipped.
std::vector<RootEntry> roots_from_items(json::Value const& items, std::string_view system_key,
                                        std::map<std::string, std::string> const& overrides);

// The names of the roots whose folder exists here (links followed), in list order.
std::vector<std::string> present_root_names(std::vector<RootEntry> const& roots);

// Name -> path as an insertion-ordered JSON object; a repeated name keeps its first place and takes the
// later path.
json::Value index_roots(std::vector<RootEntry> const& roots);

// ("<root>", "<inner path>") when `text` is a root path; segments of `text`, which is not trimmed.
std::optional<std::pair<std::string_view, std::string_view>> split_root_prefix(std::string_view text);

// Resolves a workspace path into the canonical local path of the place; for a place that does not exist
// yet (MustExist::No), the canonical form of its nearest existing ancestor with the missing names added.
std::expected<std::filesystem::path, PathError> resolve_root_path(std::string_view text,
                                                                  std::vector<RootEntry> const& roots,
                                                                  Shared shared, MustExist must_exist);

// The root folder joined with the names of the inner path ("/" and "\" both separate names; empty and
// "." segments are dropped). A text operation: nothing is looked up.
std::string join_root_path(std::string_view root_folder, std::string_view inner_path);

// The canonical form of `path`, or of its nearest existing ancestor with the missing names appended
// when `must_exist` is No. `text` is the path as the messages quote it.
std::expected<std::filesystem::path, PathError> resolve_missing_path(std::filesystem::path const& path,
                                                                     MustExist must_exist, std::string_view text);

// The canonical form of an existing path: absolute, links, "." and ".." resolved. Fails when the path
// does not exist or cannot be reached.
std::expected<std::filesystem::path, Error> canonicalize_path(std::filesystem::path const& path);

// Whether `place` lies inside `root` (or is `root`), comparing the components of the two forms exactly,
// one by one from the start.
bool path_lies_inside(std::filesystem::path const& place, std::filesystem::path const& root);

// Whether `text` is an absolute local path.
bool is_full_path(std::string_view text);

}  // namespace palvenor::paths
