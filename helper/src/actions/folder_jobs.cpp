/*
 * Answers requests to browse folders and to choose one in a dialog. folders_list settles on a
 * folder, resolves its links and has it listed; failures go through finish_listing as well, so the
 * caller gets one shape of answer. folders_pick works out a starting folder and hands it to the
 * picker, which the program registers once for the whole process. A shared helper does not report
 * the account's home folder and opens no dialog.
 */
#include "helper/src/actions/folder_jobs.h"

#include <mutex>

#include "helper/src/actions/action_records.h"
#include "platform/text.h"
#include "workspace-paths/folders.h"
#include "workspace-paths/listing.h"
#include "workspace-paths/unicode.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

std::once_flag g_picker_once;
FolderPicker g_picker;
// Set after g_picker is stored, so a thread that reads true here also sees the complete picker.
std::atomic<bool> g_picker_set{false};

bool is_folder(std::string const& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

// Replaces home and roots whatever the listing held. Roots that are not folders on this computer
// are left out, so an unmounted one is not offered.
json::Value finish_listing(paths::Listing listing, std::vector<paths::RootEntry> const& roots, bool shared) {
    listing.home.clear();
    if (!shared)
        if (auto profile = profile_folder()) listing.home = path_text(*profile);
    listing.roots.clear();
    for (auto const& r : roots)
        if (is_folder(r.path)) listing.roots.push_back(paths::Place{r.name, r.path});
    return paths::serialize_listing(listing);
}

}  // namespace

// Bytes that are not valid UTF-8 are replaced, so for such a name the text differs from the name
// on disk.
std::string path_text(fs::path const& path) { return text::decode_utf8_lossy(path.string()); }

// The first registration wins; later calls are ignored without an error.
void register_folder_picker(FolderPicker picker) {
    std::call_once(g_picker_once, [&] {
        g_picker = std::move(picker);
        g_picker_set = true;
    });
}

bool folder_picker_registered() { return g_picker_set.load(); }

json::Value folders_list(std::string const& path, std::vector<paths::RootEntry> const& roots, bool shared) {
    auto const text = std::string(paths::trim_white_space(path));
    fs::path place;
    if (!text.empty()) {
        auto resolved = paths::resolve_root_path(text, roots, shared ? paths::Shared::Yes : paths::Shared::No,
                                                 paths::MustExist::Yes);
        if (!resolved) {
            auto const& e = resolved.error();
            // A refusal keeps its own kind of answer; all other errors become "not found".
            return finish_listing(e.kind == paths::PathErrorKind::Refused ? paths::listing_refused(e.message)
                                                                          : paths::listing_not_found(e.message),
                                  roots, shared);
        }
        place = *resolved;
    } else {
        // With no path given, the start is the home folder unless shared, and otherwise the first
        // root in the given order that exists.
        std::optional<fs::path> start;
        if (!shared)
            if (auto profile = profile_folder(); profile && is_folder(profile->string())) start = *profile;
        if (!start)
            for (auto const& r : roots)
                if (is_folder(r.path)) {
                    start = fs::path(r.path);
                    break;
                }
        if (!start)
            return finish_listing(paths::listing_nowhere("This computer sees none of the workspace's storage roots"), roots,
                                  shared);
        place = *start;
    }
    auto canonical = paths::canonicalize_path(place);
    // If links cannot be resolved, the place is used as it stands.
    fs::path const folder = canonical ? *canonical : place;
    std::optional<paths::BoundaryRoot> boundary;
    if (shared) {
        for (auto const& r : roots) {
            // The folder has its links resolved, so each root needs the same treatment before the
            // two are compared. The first root that contains the folder sets the boundary.
            auto root = paths::canonicalize_path(fs::path(r.path));
            if (root && paths::path_lies_inside(folder, *root)) {
                boundary = paths::BoundaryRoot{r.name, *root};
                break;
            }
        }
    }
    return finish_listing(paths::browse_folder(folder, boundary), roots, shared);
}

std::optional<fs::path> resolve_start_folder(std::string const& text, std::vector<paths::RootEntry> const& roots,
                                             bool shared) {
    auto resolved =
        paths::resolve_root_path(text, roots, shared ? paths::Shared::Yes : paths::Shared::No, paths::MustExist::Yes);
    if (!resolved) return std::nullopt;
    return *resolved;
}

std::expected<json::Value, Error> pick_folder(std::string const& start) {
    if (!folder_picker_registered()) return fail("This computer runs no window, so it cannot open a folder dialog");
    auto chosen = g_picker(std::string(paths::trim_white_space(start)));
    // A dialog closed without a choice is a success with an empty path, not an error.
    return json::Value{{"path", chosen ? *chosen : std::string()}};
}

std::expected<json::Value, Error> folders_pick(json::Value const& inputs, std::vector<paths::RootEntry> const& roots,
                                               bool shared) {
    if (shared) return fail("A shared helper never opens windows");
    std::string start;
    if (inputs.is_object())
        if (auto it = inputs.find("path"); it != inputs.end() && it->is_string()) {
            auto const text = it->get<std::string>();
            // A blank or unresolvable path leaves the start empty, and the dialog is still opened.
            if (!paths::trim_white_space(text).empty())
                if (auto place = resolve_start_folder(text, roots, shared)) start = path_text(*place);
        }
    return pick_folder(start);
}

}  // namespace palvenor::helper
