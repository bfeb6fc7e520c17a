#include "helper/agent-host/src/agent/programs.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/process.h"

namespace palvenor::agent {

namespace {
constexpr auto kCacheLife = std::chrono::seconds(5);

char const* kind_label(ToolKind kind) {
    switch (kind) {
        case ToolKind::CodexCli: return "codex_cli";
        case ToolKind::ClaudeCode: return "claude_code";
        case ToolKind::Cursor: return "cursor";
        case ToolKind::Vscode: return "vscode";
        case ToolKind::Zed: return "zed";
    }
    return "tool";
}

struct Cached {
    std::optional<std::filesystem::path> path;
    std::string search_path;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_cache_mutex;
std::map<std::string, Cached> g_cache;
}  // namespace

static std::mutex g_runtime_mutex;
static std::optional<std::filesystem::path> g_runtime_dir;

std::string child_path() {
    char const* path = std::getenv("PATH");
    std::string out = path ? std::string(path) : std::string();
    auto const runtime = runtime_bin_dir();
    if (!runtime) return out;
    auto const dir = runtime->string();
    std::string_view rest = out;
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        if (rest.substr(0, colon) == dir) return out;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (!out.empty()) out += ':';
    return out + dir;
}

void set_runtime_bin_dir(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(g_runtime_mutex);
    g_runtime_dir = std::move(folder);
}

std::optional<std::filesystem::path> runtime_bin_dir() {
    std::lock_guard lock(g_runtime_mutex);
    return g_runtime_dir;
}

void forget_program_cache() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
}

std::optional<std::filesystem::path> locate_program(std::string_view name, ToolKind kind) {
    if (name.find('/') != std::string_view::npos) return platform::find_program(name);
    auto const search = child_path();
    auto const key = std::string(kind_label(kind)) + "/" + std::string(name);
    auto const now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(g_cache_mutex);
        auto it = g_cache.find(key);
        // A changed search path makes the old answer useless.
        if (it != g_cache.end() && now - it->second.at < kCacheLife && it->second.search_path == search)
            return it->second.path;
    }
    auto found = platform::find_program(name, search);
    std::lock_guard lock(g_cache_mutex);
    g_cache[key] = Cached{found, search, now};
    return found;
}

}  // namespace palvenor::agent
