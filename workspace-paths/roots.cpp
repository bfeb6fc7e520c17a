/*
 * Turns the workspace's root items and path texts into local paths. A text handed to
 * resolve_root_path is trimmed and then takes one of two routes: "name:inner" finds the root,
 * refuses ".." and joins the two parts, while a full path goes on as it stands. Both routes meet
 * in resolve_missing_path, which relies on canonicalize_path, and path_lies_inside then compares
 * resolved forms. That order matters, because the comparison sees only component names and knows
 * nothing of links. Nothing is cached, so an answer describes the file system at the moment of the
 * call.
 */
#include "workspace-paths/roots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/files.h"
#include "workspace-paths/unicode.h"

namespace palvenor::paths {

namespace {

// The components of a path text: "/" first for an absolute path, then its names; empty segments and "."
// segments are dropped, ".." is kept.
std::vector<std::string> components_of(std::string_view text) {
    std::vector<std::string> out;
    if (text.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    // The bound is inclusive, so the text after the last "/" gets its own round; that round sets i
    // to size + 1 and ends the loop. "/a//b/." gives "/", "a", "b".
    while (i <= text.size()) {
        std::size_t const end = std::min(text.find('/', i), text.size());
        std::string_view const segment = text.substr(i, end - i);
        if (!segment.empty() && segment != ".") out.emplace_back(segment);
        i = end + 1;
    }
    return out;
}

// The reverse of components_of: "/", "a", "b" becomes "/a/b". No separator is added after the
// leading "/", which would otherwise give "//a".
std::filesystem::path path_of(std::vector<std::string> const& components) {
    std::string text;
    for (auto const& c : components) {
        if (c == "/") {
            text = "/";
            continue;
        }
        if (!text.empty() && !text.ends_with('/')) text += '/';
        text += c;
    }
    return std::filesystem::path(text);
}

// Splits an inner path at "/" and "\".
std::vector<std::string_view> inner_segments(std::string_view inner) {
    // Empty segments are kept here, so "a//b" gives "a", "", "b" and an empty text gives one empty
    // segment; join_root_path drops them. The views point into `inner` and live no longer than its
    // text.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= inner.size()) {
        std::size_t const end = std::min(inner.find_first_of("/\\", i), inner.size());
        out.push_back(inner.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

bool is_root_name(std::string_view name) {
    // The lower limit of two characters keeps a text such as "c:/x" from being read as a path on a
    // root called "c".
    if (name.size() < 2 || name.size() > 40) return false;
    if (name[0] < 'a' || name[0] > 'z') return false;
    for (char const c : name.substr(1)) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

PathError not_found(std::string message) { return PathError{PathErrorKind::NotFound, std::move(message)}; }
PathError refused(std::string message) { return PathError{PathErrorKind::Refused, std::move(message)}; }

}  // namespace

std::vector<RootEntry> roots_from_items(json::Value const& items, std::string_view system_key,
                                        std::map<std::string, std::string> const& overrides) {
    std::vector<RootEntry> roots;
    if (!items.is_array()) return roots;
    // A missing key, a value that is not a string and an item that is not an object read as empty
    // text, which the test at the end of the loop drops.
    auto const string_member = [](json::Value const& item, std::string_view key) -> std::string {
        if (!item.is_object()) return {};
        auto const found = item.find(key);
        if (found == item.end() || !found->is_string()) return {};
        return found->get<std::string>();
    };
    for (auto const& item : items) {
        std::string name = string_member(item, "name");
        std::string folder;
        // The presence of an override decides, not its content: a blank one does not fall back to
        // the item's own folder, so the root ends up without a folder and is left out.
        if (auto const over = overrides.find(name); over != overrides.end()) folder = over->second;
        else folder = string_member(item, system_key);
        std::string trimmed(trim_white_space(folder));
        if (!name.empty() && !trimmed.empty()) roots.push_back(RootEntry{std::move(name), std::move(trimmed)});
    }
    return roots;
}

std::vector<std::string> present_root_names(std::vector<RootEntry> const& roots) {
    std::vector<std::string> names;
    for (auto const& root : roots) {
        struct stat st {};
        // stat follows links, so a link to a folder counts as present. A failure for whatever
        // reason, such as a denied parent folder, counts as absent.
        if (::stat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(root.name);
    }
    return names;
}

json::Value index_roots(std::vector<RootEntry> const& roots) {
    json::Value object = json::Value::object();
    for (auto const& root : roots) object[root.name] = root.path;
    return object;
}

std::optional<std::pair<std::string_view, std::string_view>> split_root_prefix(std::string_view text) {
    std::size_t const colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view const name = text.substr(0, colon);
    if (!is_root_name(name)) return std::nullopt;
    std::string_view const rest = text.substr(colon + 1);
    if (rest.starts_with("//")) return std::nullopt;
    return std::pair{name, rest};
}

bool is_full_path(std::string_view text) { return text.starts_with('/'); }

// "/data/" with "a//./b\c" gives "/data/a/b/c". A ".." is copied like an ordinary name, so a
// caller that must stay below the root has to refuse it first, as resolve_root_path does.
std::string join_root_path(std::string_view root_folder, std::string_view inner_path) {
    std::string base(root_folder);
    while (base.ends_with('/')) base.pop_back();
    std::string names;
    for (auto const segment : inner_segments(inner_path)) {
        if (segment.empty() || segment == ".") continue;
        names += '/';
        names += segment;
    }
    if (!names.empty()) return base + names;
    // A root folder of "/" has lost its only slash by now and gets it back here.
    return base.empty() ? std::string("/") : base;
}

std::expected<std::filesystem::path, Error> canonicalize_path(std::filesystem::path const& path) {
    if (path.empty()) return fail("no path was given");
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(fmt::format("could not resolve {}: {}", path.string(), platform::os_error_text(errno)));
    return std::filesystem::path(resolved.get());
}

// Both paths should be canonical: ".." is compared as a plain name and links are not followed.
// Comparing whole components keeps "/data/root2" out of "/data/root", which a text prefix test
// would let in.
bool path_lies_inside(std::filesystem::path const& place, std::filesystem::path const& root) {
    auto const place_parts = components_of(place.native());
    auto const root_parts = components_of(root.native());
    if (root_parts.size() > place_parts.size()) return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (root_parts[i] != place_parts[i]) return false;
    return true;
}

std::expected<std::filesystem::path, PathError> resolve_missing_path(std::filesystem::path const& path,
                                                                     MustExist must_exist, std::string_view text) {
    if (auto canonical = canonicalize_path(path)) return *canonical;
    if (must_exist == MustExist::Yes)
        return std::unexpected(not_found(fmt::format("{} does not exist on this computer", text)));
    auto remaining = components_of(path.native());
    // Names are moved here from the end of the path until the rest resolves. For "/data/a/new/x"
    // with only "/data/a" present, this holds "x", "new", and the result is "/data/a/new/x".
    std::vector<std::string> missing;  // last name first
    while (true) {
        if (remaining.empty() || remaining.back() == "/")
            return std::unexpected(not_found(fmt::format("{} does not exist on this computer", text)));
        // A ".." behind a missing name cannot be resolved by the file system, and adding it back
        // as a name would leave it in the result. One inside the existing part is resolved by
        // canonicalize_path.
        if (remaining.back() == "..") return std::unexpected(refused(fmt::format("{} climbs out with ..", text)));
        missing.push_back(std::move(remaining.back()));
        remaining.pop_back();
        // A relative path has run out of names; the check at the top of the loop then reports it
        // as not found.
        if (remaining.empty()) continue;
        if (auto ancestor = canonicalize_path(path_of(remaining))) {
            std::filesystem::path place = *ancestor;
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) place /= *name;
            return place;
        }
    }
}

std::expected<std::filesystem::path, PathError> resolve_root_path(std::string_view text,
                                                                  std::vector<RootEntry> const& roots,
                                                                  Shared shared, MustExist must_exist) {
    std::string_view const trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(refused("No path was given"));

    if (auto const split = split_root_prefix(trimmed)) {
        auto const [name, inner] = *split;
        // The first entry with the name is used when the list holds several.
        RootEntry const* entry = nullptr;
        for (auto const& root : roots) {
            if (root.name == name) {
                entry = &root;
                break;
            }
        }
        if (!entry) return std::unexpected(not_found(fmt::format("This computer does not see the storage root {}", name)));
        // Checked before joining, because resolving would make the ".." disappear. "root:a/../b"
        // is refused too, although it would end inside the root.
        for (auto const segment : inner_segments(inner))
            if (segment == "..") return std::unexpected(refused(fmt::format("{} climbs out of its storage root", trimmed)));
        // The configured folder may itself be reached through a link, so its canonical form is
        // what the resolved place must be compared with.
        auto const root = canonicalize_path(entry->path);
        if (!root)
            return std::unexpected(not_found(
                fmt::format("This computer does not see the storage root {}: {} is not there", name, entry->path)));
        std::string const joined = join_root_path(entry->path, inner);
        auto place = TRY(resolve_missing_path(joined, must_exist, trimmed));
        if (!path_lies_inside(place, *root))
            return std::unexpected(refused(fmt::format("{} leads out of its storage root through a link", trimmed)));
        return place;
    }

    if (!is_full_path(trimmed)) return std::unexpected(refused(fmt::format("{} is not a full path", trimmed)));
    auto place = TRY(resolve_missing_path(std::filesystem::path(std::string(trimmed)), must_exist, trimmed));
    if (shared == Shared::No) return place;
    // A root that does not resolve is skipped rather than reported, so one absent root does not
    // block paths on the others. With an empty list a shared helper is refused each full path.
    for (auto const& entry : roots) {
        auto const root = canonicalize_path(entry.path);
        if (root && path_lies_inside(place, *root)) return place;
    }
    return std::unexpected(refused(fmt::format(
        "{} is not on a storage root this computer sees, and a shared helper reaches nothing else", trimmed)));
}

}  // namespace palvenor::paths
