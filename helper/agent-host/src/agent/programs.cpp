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

std::string child_path() {
    char const* path = std::getenv("PATH");
    return path ? std::string(path) : std::string();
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
