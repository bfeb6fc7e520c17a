/*
 * Keeps finished folder probes in memory and hands them out again while they are young enough.
 * probe_cached asks the cache first; on a miss it locates git and docker, runs the probe and
 * stores what came back. Two callers that miss at the same moment both run a probe, and the later
 * store replaces the earlier one.
 */
#include "helper/agent-host/src/probe/cache.h"

#include "helper/agent-host/src/agent/programs.h"

namespace palvenor::agent {

namespace {

// The folder as a cache key: its components, "/" and "\" both separating, empty and "." parts left out.
std::string probe_key(std::filesystem::path const& folder) {
    auto const& text = folder.native();
    std::string key;
    // A leading separator is kept, so "/a" and "a" stay different keys. Nothing is resolved on
    // disk: "/a//b/./c/" becomes "/a/b/c", but a ".." part stays as it is.
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) key = "/";
    std::size_t start = 0;
    // The index runs one past the end so that the last part is closed without a trailing
    // separator.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
        auto const part = std::string_view(text).substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (!key.empty() && key.back() != '/') key += '/';
        key += part;
    }
    return key;
}

}  // namespace

ProbeCache::ProbeCache(std::function<Clock::time_point()> now, ProbeCacheLimits limits)
    : m_now(std::move(now)), m_limits(limits) {}

std::optional<WorkspaceProbe> ProbeCache::lookup(std::filesystem::path const& folder, std::string_view kind) {
    std::lock_guard lock(m_mutex);
    auto const it = m_entries.find(probe_key(folder));
    if (it == m_entries.end()) return std::nullopt;
    auto const age = std::chrono::duration_cast<std::chrono::seconds>(m_now() - it->second.at);
    auto const& stored_kind = json::member_or_null(it->second.probe, "kind");
    // The kind is not part of the key, so a folder holds one entry, and a probe of another kind is
    // a miss that the next store overwrites.
    if (age >= m_limits.life || !stored_kind.is_string() || stored_kind.get<std::string>() != kind) return std::nullopt;
    return it->second.probe;
}

void ProbeCache::store(std::filesystem::path const& folder, WorkspaceProbe probe) {
    std::lock_guard lock(m_mutex);
    auto const now = m_now();
    // Expired entries leave only here; lookup merely passes over them, so size() can still count
    // them.
    std::erase_if(m_entries, [&](auto const& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.at) >= m_limits.life;
    });
    m_entries.insert_or_assign(probe_key(folder), Entry{now, std::move(probe)});
}

std::size_t ProbeCache::size() {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

Task<WorkspaceProbe> probe_cached(std::filesystem::path folder, std::string kind) {
    co_return co_await probe_cached(std::move(folder), std::move(kind), probe_cache());
}

Task<WorkspaceProbe> probe_cached(std::filesystem::path folder, std::string kind, ProbeCache& cache) {
    if (auto cached = cache.lookup(folder, kind)) co_return std::move(*cached);
    ProbeTools tools;
    tools.git = locate_program("git", paths::OpenTool::claude_code);
    tools.docker = locate_program("docker", paths::OpenTool::claude_code);
    tools.per_command = cache.limits().per_command;
    tools.budget = cache.limits().budget;
    auto probe = co_await probe_workspace(folder, kind, std::move(tools));
    cache.store(folder, probe);
    co_return probe;
}

}  // namespace palvenor::agent
