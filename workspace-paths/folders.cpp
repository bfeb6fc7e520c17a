/*
 * Turns one path into the listing that a folder browser shows. browse_folder makes the path
 * canonical first, because parent_of works on the bare text and expects no trailing "/", then
 * fills the listing from parent_in_root, folder_breadcrumbs and list_subfolders. Paths stay native
 * while folders are read and compared, and become decoded text only as they enter a Place or
 * Listing. No state is kept between calls.
 */
#include "workspace-paths/folders.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "workspace-paths/roots.h"
#include "workspace-paths/unicode.h"

namespace palvenor::paths {

namespace {

std::string text_of(std::filesystem::path const& path) { return text::decode_utf8_lossy(path.native()); }

// Relies on path_lies_inside holding for a folder and itself: two paths are the same place when
// each lies inside the other.
bool same_place(std::filesystem::path const& a, std::filesystem::path const& b) {
    return path_lies_inside(a, b) && path_lies_inside(b, a);
}

// The parent of a canonical path, or none for the top folder.
std::optional<std::filesystem::path> parent_of(std::filesystem::path const& path) {
    auto const& native = path.native();
    // "/srv/work" gives "/srv". "/srv" has its only slash at 0, where the cut would leave an empty
    // path, so "/" is returned by its own case.
    std::size_t const slash = native.rfind('/');
    if (slash == std::string::npos || native == "/") return std::nullopt;
    if (slash == 0) return std::filesystem::path("/");
    return std::filesystem::path(native.substr(0, slash));
}

// Keeps the native path beside the decoded name, so the path is turned into text only for entries
// that survive the cut.
struct Entry {
    std::string name;
    std::filesystem::path path;
};

}  // namespace

std::strong_ordering compare_folder_names(std::string_view a, std::string_view b) {
    // "alpha" sorts before "Beta" because case is ignored first. "Work" and "work" tie there, and
    // the byte comparison then puts "Work" first, so only identical names compare equal.
    if (auto const order = lower_case_full(a) <=> lower_case_full(b); order != 0) return order;
    return a <=> b;
}

std::filesystem::path expand_home(std::string const& text) {
    if (text == "~" || text.starts_with("~/")) {
        if (auto home = platform::home_folder()) {
            // All the slashes are skipped because joining an absolute path would replace the home
            // folder: "~//src" must leave "src", not "/src".
            std::size_t i = 0;
            while (i < text.size() && text[i] == '~') ++i;
            while (i < text.size() && text[i] == '/') ++i;
            return *home / text.substr(i);
        }
    }
    // Also reached for "~/..." when no home folder is known; the text then stays unexpanded.
    return std::filesystem::path(text);
}

std::string folder_name(std::filesystem::path const& path) {
    auto const& native = path.native();
    std::size_t const slash = native.rfind('/');
    std::string_view const last = slash == std::string::npos ? std::string_view(native)
                                                               : std::string_view(native).substr(slash + 1);
    // "/" has nothing after its slash, and "." or ".." would say nothing as a label, so these show
    // the whole path.
    if (last.empty() || last == "." || last == "..") return text_of(path);
    return text::decode_utf8_lossy(last);
}

Subfolders list_subfolders(std::filesystem::path const& folder, FolderLimits const& limits) {
    Subfolders out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    std::vector<Entry> kept;
    for (std::filesystem::directory_iterator const end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = text::decode_utf8_lossy(it->path().filename().native());
        if (name.starts_with('.')) continue;
        // A separate error code, so an entry whose type can't be read is skipped without ending
        // the loop.
        std::error_code type_ec;
        // symlink_status does not follow links, so a link arrives here as a link and is kept only
        // if platform::is_folder accepts it.
        auto const type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        bool keep = false;
        if (type == std::filesystem::file_type::directory) keep = true;
        else if (type == std::filesystem::file_type::symlink) keep = platform::is_folder(it->path());
        if (!keep) continue;
        kept.push_back(Entry{std::move(name), it->path()});
    }
    // Sorting must come before the cut: otherwise the folders kept would depend on the order in
    // which the disk returns them.
    std::stable_sort(kept.begin(), kept.end(),
                     [](Entry const& a, Entry const& b) { return compare_folder_names(a.name, b.name) < 0; });
    if (kept.size() > limits.max_subfolders) {
        out.truncated = true;
        kept.resize(limits.max_subfolders);
    }
    out.folders.reserve(kept.size());
    for (auto& entry : kept) out.folders.push_back(Place{std::move(entry.name), text_of(entry.path)});
    return out;
}

std::string parent_in_root(std::filesystem::path const& folder, std::optional<BoundaryRoot> const& boundary) {
    auto const parent = parent_of(folder);
    if (!boundary) return parent ? text_of(*parent) : std::string();
    // With the boundary /srv/work, /srv/work/app has the parent "/srv/work", while /srv/work
    // itself has none.
    if (same_place(folder, boundary->folder)) return {};
    if (parent && path_lies_inside(*parent, boundary->folder)) return text_of(*parent);
    return {};
}

std::vector<Place> folder_breadcrumbs(std::filesystem::path const& folder, std::optional<BoundaryRoot> const& boundary) {
    std::vector<Place> crumbs;
    std::optional<std::filesystem::path> current = folder;
    while (current) {
        if (boundary) {
            // Tested before the inside check, so that the boundary gets its own label and ends the
            // walk. With a boundary named "Work" at /srv/work, /srv/work/app/src collects src,
            // app, Work, and the reversal puts Work first.
            if (same_place(*current, boundary->folder)) {
                crumbs.push_back(Place{boundary->name, text_of(*current)});
                break;
            }
            if (!path_lies_inside(*current, boundary->folder)) break;
        }
        crumbs.push_back(Place{folder_name(*current), text_of(*current)});
        current = parent_of(*current);
    }
    std::reverse(crumbs.begin(), crumbs.end());
    return crumbs;
}

Listing browse_folder(std::filesystem::path const& path, std::optional<BoundaryRoot> const& boundary,
                      FolderLimits const& limits) {
    Listing listing;
    auto const canonical = canonicalize_path(path);
    if (!canonical) {
        listing.status = "not_found";
        listing.message = fmt::format("{} is not there on this computer", text_of(path));
        return listing;
    }
    if (!platform::is_folder(*canonical)) {
        listing.status = "not_a_folder";
        listing.message = fmt::format("{} is a file, not a folder", text_of(*canonical));
        return listing;
    }
    listing.status = "ok";
    listing.path = text_of(*canonical);
    listing.name = folder_name(*canonical);
    listing.parent = parent_in_root(*canonical, boundary);
    listing.crumbs = folder_breadcrumbs(*canonical, boundary);
    auto subfolders = list_subfolders(*canonical, limits);
    listing.folders = std::move(subfolders.folders);
    listing.truncated = subfolders.truncated;
    return listing;
}

}  // namespace palvenor::paths
