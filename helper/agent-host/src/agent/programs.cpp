/*
 * Finds the full path of a tool's executable and builds the PATH value for child processes. A
 * lookup by plain name tries the kept answers first, then the fixed tool folders, then the host's
 * own PATH, and keeps the result, a miss included. The registered runtime folder takes part in
 * both jobs as the last tool folder, so changing it drops the kept answers. The folder and the
 * cache each have a mutex, and neither is held here while the other is taken.
 */
#include "helper/agent-host/src/agent/programs.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

std::mutex g_runtime_folder_mutex;
std::optional<std::filesystem::path> g_runtime_folder;

// The entries of a ":"-separated search path; an empty text has none, an empty entry stays empty.
std::vector<std::string> search_path_entries(std::string_view list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    for (;;) {
        auto const colon = list.find(':');
        out.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        list.remove_prefix(colon + 1);
    }
}

std::string our_search_path() {
    char const* path = std::getenv("PATH");
    return path ? std::string(path) : std::string();
}

}  // namespace

ProgramCache& program_cache() {
    static ProgramCache cache;
    return cache;
}

void forget_program_cache() {
    auto& cache = program_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

// Holds names to ASCII letters, digits, "-", "." and "_", so a name that passes has no "/" and
// stays one path component when joined to a folder.
bool is_program_name(std::string_view name) {
    if (name.empty()) return false;
    for (char const c : name) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::filesystem::path> tool_folders() {
    std::vector<std::filesystem::path> out;
    char const* home_text = std::getenv("HOME");
    // An unset HOME becomes an empty path, which is not absolute, so the per-user folders are left
    // out just as for a relative HOME.
    std::filesystem::path const home = home_text ? home_text : "";
    if (home.is_absolute()) {
        for (char const* suffix : {".local/bin", ".grok/bin", ".volta/bin", ".npm-global/bin"})
            out.push_back(home / suffix);
    }
    out.emplace_back("/usr/local/bin");
    out.emplace_back("/snap/bin");
    if (auto runtime = runtime_bin_dir()) out.push_back(std::move(*runtime));
    return out;
}

std::optional<std::filesystem::path> find_in_folders(std::span<std::filesystem::path const> folders,
                                                     std::string_view name) {
    for (auto const& folder : folders) {
        // Relative and empty PATH entries are skipped, so the answer does not depend on the host's
        // current folder.
        if (!folder.is_absolute()) continue;
        auto candidate = folder / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> locate_program(std::string_view name, paths::OpenTool tool) {
    return locate_program(name, tool, program_cache(), std::chrono::steady_clock::now());
}

std::optional<std::filesystem::path> locate_program(std::string_view name, paths::OpenTool tool, ProgramCache& cache,
                                                    std::chrono::steady_clock::time_point now) {
    auto const trimmed = text::trim_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    // A name with a "/" is a path already: no folder is searched and the answer is not kept.
    if (trimmed.find('/') != std::string_view::npos) {
        std::filesystem::path path{std::string(trimmed)};
        return is_executable_file(path) ? std::optional(path) : std::nullopt;
    }
    if (!is_program_name(trimmed)) return std::nullopt;

    auto const key = fmt::format("{}/{}", paths::tool_id(tool), trimmed);
    {
        std::lock_guard lock(cache.mutex);
        auto const it = cache.entries.find(key);
        // A kept miss is returned here too, so a program installed meanwhile is found only once
        // the entry is too old or the cache is cleared.
        if (it != cache.entries.end() && now - it->second.at < kProgramCacheLife) return it->second.path;
    }

    auto found = find_in_folders(tool_folders(), trimmed);
    if (!found) {
        std::vector<std::filesystem::path> path_folders;
        for (auto& entry : search_path_entries(our_search_path())) path_folders.emplace_back(std::move(entry));
        found = find_in_folders(path_folders, trimmed);
    }

    // The lock was free during the search, so two threads may look up one name at once; the later
    // one overwrites the entry.
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(key, ProgramCache::Entry{now, found});
    return found;
}

std::string child_path() {
    auto const ours = our_search_path();
    auto entries = search_path_entries(ours);
    auto const listed = [&](std::filesystem::path const& folder) {
        for (auto const& entry : entries)
            if (platform::same_folder(entry, folder)) return true;
        return false;
    };
    for (auto const& folder : tool_folders()) {
        auto text = folder.string();
        // A folder with ":" in it would be read as two entries. `listed` sees the entries added so
        // far, so a folder is added once at most.
        if (text.find(':') != std::string::npos || listed(folder)) continue;
        entries.push_back(std::move(text));
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ':';
        out += entries[i];
    }
    return out;
}

void set_runtime_bin_dir(std::optional<std::filesystem::path> folder) {
    {
        std::lock_guard lock(g_runtime_folder_mutex);
        // The same folder again keeps the cached answers; an empty value after a set one counts as
        // a change and clears the folder.
        bool const unchanged = (!folder && !g_runtime_folder) ||
                               (folder && g_runtime_folder && platform::same_folder(*folder, *g_runtime_folder));
        if (unchanged) return;
        g_runtime_folder = std::move(folder);
    }
    forget_program_cache();
}

std::optional<std::filesystem::path> runtime_bin_dir() {
    std::lock_guard lock(g_runtime_folder_mutex);
    return g_runtime_folder;
}

}  // namespace palvenor::agent
