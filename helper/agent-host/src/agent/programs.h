#pragma once
// Finding the programs of coding tools, editors, npm, git and docker, and the search path given to the
// agent host's child processes. Installers often leave these programs off a service's short PATH, so
// both rest on one list of tool folders: the folders those installers use, then the private Node.js
// runtime's folder once it is registered. Two process-wide values live here, each behind its own
// mutex, never held together: the program cache and the registered runtime folder.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "workspace-paths/open_link.h"

namespace palvenor::agent {

// Answers of program lookups, found or not, by "{tool}/{name}" (claude_code/npm); an answer counts
// while it is younger than kProgramCacheLife. The lock is held only to read or write the map.
struct ProgramCache {
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::optional<std::filesystem::path> path;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};
inline constexpr std::chrono::seconds kProgramCacheLife{5};

// The process-wide cache of locate_program.
ProgramCache& program_cache();

// The full path of the program called `name` (trimmed), or nothing; never fails otherwise. A name
// holding "/" is answered as given when it is an executable file, without search or cache. Any other
// name must pass is_program_name; it is sought in the tool folders, then in the absolute folders of
// our PATH. The tool only picks the cache entry: callers pass codex_cli for Codex, the launched tool
// when opening a coding tool, and claude_code for every other program.
std::optional<std::filesystem::path> locate_program(std::string_view name, paths::OpenTool tool);
// The same on a given cache at a given time.
std::optional<std::filesystem::path> locate_program(std::string_view name, paths::OpenTool tool, ProgramCache& cache,
                                                    std::chrono::steady_clock::time_point now);

// Empties the process-wide program cache: the runtime folder changed, or the tools are looked at anew.
void forget_program_cache();

// Whether a bare program name may be looked up: only ASCII letters and digits, "-", "." and "_".
bool is_program_name(std::string_view name);

// The folders searched before PATH, whether or not they exist: "$HOME/.local/bin", "$HOME/.grok/bin",
// "$HOME/.volta/bin", "$HOME/.npm-global/bin" (left out while HOME is unset or relative),
// "/usr/local/bin", "/snap/bin", then the registered runtime folder. HOME is read on every call.
std::vector<std::filesystem::path> tool_folders();

// The first folder, in order, that holds an executable file `name`. Empty and relative folders count
// for nothing: a program is never taken from the current folder.
std::optional<std::filesystem::path> find_in_folders(std::span<std::filesystem::path const> folders,
                                                     std::string_view name);

// A regular file (links followed) this process may execute.
using platform::is_executable_file;

// The PATH of every child process: our PATH, then each tool folder that is not in it yet (folders are
// compared by their components, letter case counting). A folder holding ":" cannot be named in a PATH
// and is left out.
std::string child_path();

// Registers, process-wide, the folder of the private Node.js runtime's programs, or clears it. The
// program cache is emptied only when the folder changes.
void set_runtime_bin_dir(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> runtime_bin_dir();

}  // namespace palvenor::agent
