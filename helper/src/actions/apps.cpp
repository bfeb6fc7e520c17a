/*
 * Builds the list of programs this computer can start and edits the user's part of it.
 * list_apps_with turns path patterns from the catalogue and the workspace into paths that exist,
 * adds the user's own entries, then drops repeated paths, makes ids unique, sorts out equal names
 * and last has the icons set. Order matters throughout: the first entry with a path or id keeps
 * it, so catalogue comes before workspace and workspace before added. The edit functions keep
 * nothing in memory: each loads the computer's settings, changes them and saves them, and
 * visible_apps later applies the hidden paths to a finished list.
 */
#include "helper/src/actions/apps.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "helper/src/actions/action_records.h"
#include "helper/src/actions/app_icons.h"
#include "helper/src/actions/folder_jobs.h"
#include "helper/src/home/config.h"
#include "platform/system.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The file stem: the last name without its last extension; a name whose only "." leads stays whole.
std::string file_stem(fs::path const& path) {
    // "Nuke15.0.app" gives "Nuke15.0", since just the last "." counts.
    auto const name = path_text(path.filename());
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The root folder "/" already ends in a slash, so it is joined without a second one: "/" and "opt"
// give "/opt", not "//opt".
fs::path joined_path(std::string const& folder, std::string const& name) {
    if (!folder.empty() && folder.back() == '/') return fs::path(folder + name);
    return fs::path(folder + "/" + name);
}

// Handles one name of the pattern per call and recurses for the rest. Names without "*" are
// appended unchecked, so a wrong one shows up either when a later wildcard folder cannot be opened
// or in the existence test at the end.
void walk_pattern(fs::path const& folder, std::vector<std::string> const& names, size_t at,
                  std::optional<std::string> const& capture, std::vector<PathMatch>& found) {
    if (at == names.size()) {
        std::error_code ec;
        if (fs::exists(folder, ec)) found.push_back(PathMatch{folder, capture});
        return;
    }
    auto const& name = names[at];
    if (name.find('*') == std::string::npos) {
        walk_pattern(joined_path(folder.string(), name), names, at + 1, capture, found);
        return;
    }
    std::error_code ec;
    // A folder that is missing or unreadable adds no matches and is not an error, because most
    // catalogue places are absent on a given computer.
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    std::vector<std::string> kept;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        auto entry = path_text(it->path().filename());
        if (glob_match(name, entry)) kept.push_back(entry);
    }
    // Directory order is unspecified. Sorting keeps the app list stable between runs, which
    // matters because list_apps_with lets the first entry keep its path and id.
    std::sort(kept.begin(), kept.end());
    for (auto const& entry : kept)
        walk_pattern(joined_path(folder.string(), entry), names, at + 1,
                     capture ? capture : std::optional(entry), found);
}

App make_app(std::string const& app, std::string const& name, bool documents, std::string const& source,
             PathMatch const& match) {
    App a;
    // A capture "maya2025" gives version "2025", name "Maya 2025" and id "maya-2025". A pattern
    // without a wildcard has no capture, hence no version.
    a.version = match.capture ? version_from_name(*match.capture) : "";
    a.name = a.version.empty() ? name : name + " " + a.version;
    // With an empty version the text ends in "-", which app_slug trims: "blender-" becomes
    // "blender".
    a.id = app_slug(app + "-" + a.version);
    a.app = app;
    a.path = path_text(match.path);
    a.source = source;
    a.documents = documents;
    return a;
}

}  // namespace

json::Value app_json(App const& app) {
    json::Value v = json::Value::object();
    v["id"] = app.id;
    v["app"] = app.app;
    v["name"] = app.name;
    v["version"] = app.version;
    v["path"] = app.path;
    if (!app.icon.empty()) v["icon"] = app.icon;
    return v;
}

// The linux column names real install places; its patterns need no placeholder. The placeholders
// map to these folders here:
//   apps  "/Applications" and "~/Applications" (kept for the macos column),
//   home  the account's home folder ($HOME),
//   pf    "/opt" (where vendors put their programs on Linux),
//   pf86  "/usr/local".
std::vector<CatalogueApp> const& app_catalogue() {
    // Each row is id, name, macos, windows and linux patterns, then the documents flag. The table
    // is built on the first call and lives until the program ends, so callers may hold the
    // reference. Row order is also list order, and a row with an empty linux column yields no app
    // here.
    static std::vector<CatalogueApp> const rows{
        {"maya", "Maya", {"{apps}/Autodesk/maya*/Maya.app"}, {"{pf}/Autodesk/Maya*/bin/maya.exe"},
         {"/usr/autodesk/maya*/bin/maya"}, false},
        {"nuke", "Nuke", {"{apps}/Nuke*/Nuke*.app"}, {"{pf}/Nuke*/Nuke*.exe"}, {"/usr/local/Nuke*/Nuke*", "/opt/Nuke*/Nuke*"},
         false},
        {"houdini", "Houdini", {"{apps}/Houdini/Houdini*/Houdini FX*.app"},
         {"{pf}/Side Effects Software/Houdini *.*/bin/houdini.exe"}, {"/opt/hfs*/bin/houdini"}, false},
        {"blender", "Blender", {"{apps}/Blender.app"}, {"{pf}/Blender Foundation/Blender */blender.exe"},
         {"/usr/bin/blender", "/snap/bin/blender", "/opt/blender*/blender"}, false},
        {"photoshop", "Photoshop", {"{apps}/Adobe Photoshop */Adobe Photoshop *.app"},
         {"{pf}/Adobe/Adobe Photoshop */Photoshop.exe"}, {}, true},
        {"after_effects", "After Effects", {"{apps}/Adobe After Effects */Adobe After Effects *.app"},
         {"{pf}/Adobe/Adobe After Effects */Support Files/AfterFX.exe"}, {}, true},
        {"resolve", "DaVinci Resolve", {"{apps}/DaVinci Resolve/DaVinci Resolve.app"},
         {"{pf}/Blackmagic Design/DaVinci Resolve/Resolve.exe"}, {"/opt/resolve/bin/resolve"}, true},
        {"excel", "Excel", {"{apps}/Microsoft Excel.app"},
         {"{pf}/Microsoft Office/root/Office16/EXCEL.EXE", "{pf86}/Microsoft Office/root/Office16/EXCEL.EXE"}, {}, true},
        {"word", "Word", {"{apps}/Microsoft Word.app"},
         {"{pf}/Microsoft Office/root/Office16/WINWORD.EXE", "{pf86}/Microsoft Office/root/Office16/WINWORD.EXE"}, {}, true},
        {"powerpoint", "PowerPoint", {"{apps}/Microsoft PowerPoint.app"},
         {"{pf}/Microsoft Office/root/Office16/POWERPNT.EXE", "{pf86}/Microsoft Office/root/Office16/POWERPNT.EXE"}, {},
         true},
        {"numbers", "Numbers", {"{apps}/Numbers.app"}, {}, {}, true},
        {"libreoffice", "LibreOffice", {"{apps}/LibreOffice.app"}, {"{pf}/LibreOffice/program/soffice.exe"},
         {"/usr/bin/libreoffice", "/usr/bin/soffice"}, true},
    };
    return rows;
}

std::vector<std::string> const& catalogue_patterns(CatalogueApp const& row) { return row.linux; }

// Without a profile folder "home" is not set at all, so patterns that start with "{home}" or "~/"
// expand to nothing.
Placeholders app_placeholders() {
    Placeholders p;
    p["apps"] = {"/Applications"};
    if (auto profile = profile_folder()) {
        p["apps"].push_back(path_text(*profile / "Applications"));
        p["home"] = {path_text(*profile)};
    }
    p["pf"] = {"/opt"};
    p["pf86"] = {"/usr/local"};
    return p;
}

std::vector<PathMatch> expand_path_pattern(std::string const& pattern_in, Placeholders const& placeholders) {
    std::string pattern = pattern_in;
    // Workspace patterns may be written with backslashes; from here on the code looks for "/"
    // alone.
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    std::vector<std::string> starts;
    std::string rest;
    if (pattern.starts_with("{")) {
        auto close = pattern.find('}', 1);
        if (close == std::string::npos) return {};
        // An unknown placeholder leaves the starts empty, so the result is empty rather than a
        // search from the root.
        if (auto it = placeholders.find(pattern.substr(1, close - 1)); it != placeholders.end()) starts = it->second;
        rest = pattern.substr(close + 1);
    } else if (pattern.starts_with("~/")) {
        if (auto it = placeholders.find("home"); it != placeholders.end()) starts = it->second;
        rest = pattern.substr(2);
    } else if (pattern.size() >= 2 && pattern[1] == ':' && ascii_letter(pattern[0])) {
        // "C:/Tools/a.exe" starts at "C:/" with the names "Tools" and "a.exe".
        starts = {pattern.substr(0, 2) + "/"};
        rest = pattern.substr(2);
    } else {
        // Anything else is anchored at the root, so "opt/tool" and "/opt/tool" mean the same and
        // the working folder plays no part.
        starts = {"/"};
        rest = pattern;
    }
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        auto slash = rest.find('/', start);
        auto piece = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) names.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::vector<PathMatch> found;
    for (auto const& s : starts) walk_pattern(fs::path(s), names, 0, std::nullopt, found);
    return found;
}

// Compares without regard to case, and "*" is the one special character, standing for any run of
// characters, also an empty one. The wildcard is cut at its stars: the first piece must begin the
// name, the last must end it, and the others must appear between them in order.
bool glob_match(std::string const& wildcard, std::string const& name) {
    auto const w = paths::lower_case_full(wildcard);
    auto const n = paths::lower_case_full(name);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        auto star = w.find('*', start);
        pieces.push_back(w.substr(start, star == std::string::npos ? std::string::npos : star - start));
        if (star == std::string::npos) break;
        start = star + 1;
    }
    if (pieces.size() == 1) return w == n;
    if (!n.starts_with(pieces.front())) return false;
    size_t at = pieces.front().size();
    // Taking the leftmost place for each middle piece leaves the most room for the rest, so no
    // backtracking is needed. For "Houdini *.*" and "Houdini 20.5.332" the pieces are "houdini ",
    // "." and ""; the "." is found at 10, which moves the position to 11.
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        auto found = n.find(pieces[i], at);
        if (found == std::string::npos) return false;
        at = found + pieces[i].size();
    }
    auto const& last = pieces.back();
    // The length test stops the last piece from reusing characters already matched: "ab*bc" does
    // not match "abc", because one character is left and two are needed.
    return n.size() - at >= last.size() && n.compare(n.size() - last.size(), last.size(), last) == 0;
}

// Makes the text usable as an id: "DaVinci Resolve-18" becomes "davinci-resolve-18". Different
// texts can give the same slug, so callers that need unique ids add a number themselves.
std::string app_slug(std::string const& text) {
    std::string answer;
    for (char c : paths::lower_case_full(text)) {
        if (ascii_letter(c) || ascii_digit(c) || c == '.' || c == '_') {
            answer += c;
        } else if (answer.empty() || answer.back() != '-') {
            // Every other byte, each byte of a non-ASCII character included, is one run of "-".
            answer += '-';
        }
    }
    auto first = answer.find_first_not_of('-');
    // Text with no usable character, such as "***", has the empty slug.
    if (first == std::string::npos) return "";
    auto last = answer.find_last_not_of('-');
    return answer.substr(first, last - first + 1);
}

// Takes the first run of letters, digits and dots that starts at a digit: "Nuke15.0v4" gives
// "15.0v4" and "Blender 4.2 LTS" gives "4.2".
std::string version_from_name(std::string const& text) {
    size_t i = 0;
    while (i < text.size() && !ascii_digit(text[i])) ++i;
    if (i == text.size()) return "";
    size_t j = i;
    while (j < text.size() && (ascii_letter(text[j]) || ascii_digit(text[j]) || text[j] == '.')) ++j;
    // Trailing letters and dots are then cut, so "2024a" gives "2024". The run starts with a
    // digit, so the result cannot become empty here.
    std::string taken = text.substr(i, j - i);
    while (!taken.empty() && !ascii_digit(taken.back())) taken.pop_back();
    return taken;
}

std::string stem_name(fs::path const& path) {
    auto const stem = file_stem(path);
    size_t i = 0;
    while (i < stem.size() && !ascii_digit(stem[i])) ++i;
    // A space is put in only where a letter touches the first digit: "Nuke15.0" becomes "Nuke
    // 15.0", while "Houdini FX 20.5" and "7zip" stay as they are. The test for 0 must come before
    // the look at the previous character.
    if (i == stem.size() || i == 0 || !ascii_letter(stem[i - 1])) return stem;
    return stem.substr(0, i) + " " + stem.substr(i);
}

std::vector<App> list_apps(fs::path const& home, std::vector<ConfiguredApp> const& added, json::Value const& declared) {
    return list_apps_with(home, app_catalogue(), app_placeholders(), added, declared);
}

std::vector<App> list_apps_with(fs::path const& home, std::vector<CatalogueApp> const& catalogue,
                                Placeholders const& placeholders, std::vector<ConfiguredApp> const& added,
                                json::Value const& declared) {
    std::vector<App> apps;
    for (auto const& row : catalogue)
        for (auto const& pattern : catalogue_patterns(row))
            for (auto const& match : expand_path_pattern(pattern, placeholders))
                apps.push_back(make_app(row.id, row.name, row.documents, "found", match));

    if (declared.is_array()) {
        for (auto const& element : declared) {
            // An element of the wrong shape is skipped on its own, so one bad declaration does not
            // cost the workspace its other apps.
            if (!element.is_object()) continue;
            auto id = element.find("id");
            auto name = element.find("name");
            if (id == element.end() || !id->is_string() || name == element.end() || !name->is_string()) continue;
            // The column is named by the system key; an app that declares no pattern for this
            // system is left out here.
            auto column = element.find(std::string(platform::system_key()));
            if (column == element.end() || !column->is_string()) continue;
            auto const pattern = text::trimmed(column->get<std::string>());
            if (pattern.empty()) continue;
            auto kind = element.find("kind");
            bool const documents = kind != element.end() && *kind == "document";
            // One declaration can give several apps, one per match. The "ws-" prefix sets their
            // ids apart from the catalogue's: id "tool" with a capture "tool3" gives "ws-tool-3".
            for (auto const& match : expand_path_pattern(pattern, placeholders))
                apps.push_back(make_app("ws-" + id->get<std::string>(), name->get<std::string>(), documents, "workspace", match));
        }
    }

    // Added apps keep their stored id, name and version. Their path is taken literally, with no
    // pattern search and no test that it still exists.
    for (auto const& c : added) {
        App a;
        a.id = c.id;
        a.app = c.id;
        a.name = c.name;
        a.version = c.version;
        a.path = c.path;
        a.args = c.args;
        a.env = std::map<std::string, std::string>(c.env.begin(), c.env.end());
        a.source = "added";
        apps.push_back(std::move(a));
    }

    std::vector<App> kept;
    std::set<std::string> paths_seen, ids_seen;
    for (auto& a : apps) {
        // Paths are compared as text. An added app whose path was already found is dropped here
        // together with its own args and env.
        if (!paths_seen.insert(a.path).second) continue;
        // If both "/usr/bin/libreoffice" and "/usr/bin/soffice" exist, the second also has the id
        // "libreoffice" and becomes "libreoffice-2". Each number tried is checked against the ids
        // seen so far.
        if (!ids_seen.insert(a.id).second) {
            for (int n = 2;; ++n) {
                auto candidate = fmt::format("{}-{}", a.id, n);
                if (ids_seen.insert(candidate).second) {
                    a.id = candidate;
                    break;
                }
            }
        }
        kept.push_back(std::move(a));
    }

    // The names are copied first because the loop below changes them in place; comparing live
    // names would hide a repeat once its first holder was renamed.
    std::vector<std::string> names, stems;
    for (auto const& a : kept) {
        names.push_back(a.name);
        stems.push_back(stem_name(fs::path(a.path)));
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        // Added apps keep the name the user chose, though they still count as holders of a name
        // for the others.
        if (kept[i].source == "added" || stems[i].empty()) continue;
        size_t same_name = 0;
        bool stem_shared = false;
        for (size_t j = 0; j < kept.size(); ++j) {
            if (names[j] != names[i]) continue;
            ++same_name;
            if (j != i && stems[j] == stems[i]) stem_shared = true;
        }
        // Equal names are replaced by file stems only if that tells the entries apart. The two
        // LibreOffice entries become "libreoffice" and "soffice", but two installs with the same
        // stem both keep the catalogue name.
        if (same_name >= 2 && !stem_shared) kept[i].name = stems[i];
    }

    // Runs after repeats are dropped, so no picture is sought for an entry that is not returned.
    extract_app_icons(home, kept);
    return kept;
}

std::vector<App> visible_apps(std::vector<App> const& apps, std::vector<std::string> const& hidden) {
    std::vector<App> out;
    // Hiding goes by path, which does not change when an id gains a number such as "-2".
    for (auto const& a : apps)
        if (std::find(hidden.begin(), hidden.end(), a.path) == hidden.end()) out.push_back(a);
    return out;
}

std::expected<ConfiguredApp, Error> add_app(fs::path const& home, std::string const& name_in, std::string const& path_in) {
    auto const name = text::trimmed(name_in);
    auto const path = text::trimmed(path_in);
    if (name.empty()) return fail("Give the app a name.");
    std::error_code ec;
    // A path that cannot be examined counts as absent too, since the error code is ignored.
    if (path.empty() || !fs::exists(path, ec)) return fail(fmt::format("Nothing is at {}.", path));
    auto computer = TRY(load_computer(home));
    for (auto const& a : computer.apps)
        if (a.path == path) return fail(fmt::format("{} is already added.", name));
    // An app the user adds must be visible, so an earlier hiding of the same path is undone in the
    // same save.
    std::erase(computer.hidden_apps, path);
    // "Tool X" gives "my-tool-x", and a second one "my-tool-x-2". A name without ASCII letters or
    // digits can shrink to just "my", which the numbering also covers.
    auto const base = app_slug("my-" + name);
    auto id = base;
    auto taken = [&](std::string const& candidate) {
        return std::any_of(computer.apps.begin(), computer.apps.end(), [&](auto const& a) { return a.id == candidate; });
    };
    for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);
    // The version comes from the file's own name, not its folders: "/opt/kit2/run3.1.sh" gives
    // "3.1". Arguments and environment start empty.
    ConfiguredApp entry{id, name, path, version_from_name(file_stem(fs::path(path))), {}, {}};
    computer.apps.push_back(entry);
    TRY_VOID(save_computer(home, computer));
    return entry;
}

std::expected<void, Error> remove_app(fs::path const& home, std::string const& id) {
    auto computer = TRY(load_computer(home));
    auto const removed = std::erase_if(computer.apps, [&](auto const& a) { return a.id == id; });
    // An unknown id is reported before anything is saved. Found and workspace apps end here too,
    // as they are not stored in computer.apps; hide_app is the way to take those off the list.
    if (removed == 0) return fail("That app was not added on this computer.");
    return save_computer(home, computer);
}

std::expected<void, Error> hide_app(fs::path const& home, std::string const& path_in) {
    auto const path = text::trimmed(path_in);
    if (path.empty()) return fail("Say which app to remove.");
    auto computer = TRY(load_computer(home));
    // An added entry with this path is deleted, not just hidden, so restore_app does not bring it
    // back; it can only uncover an app that the catalogue or workspace still finds.
    std::erase_if(computer.apps, [&](auto const& a) { return a.path == path; });
    // Keeps the path in the hidden list once, however often it is hidden.
    if (std::find(computer.hidden_apps.begin(), computer.hidden_apps.end(), path) == computer.hidden_apps.end())
        computer.hidden_apps.push_back(path);
    return save_computer(home, computer);
}

std::expected<void, Error> restore_app(fs::path const& home, std::string const& path_in) {
    auto computer = TRY(load_computer(home));
    // Trimmed as in hide_app, so the text matches the form that was stored.
    auto const removed = std::erase(computer.hidden_apps, text::trimmed(path_in));
    if (removed == 0) return fail("That app is not removed on this computer.");
    return save_computer(home, computer);
}

}  // namespace palvenor::helper
