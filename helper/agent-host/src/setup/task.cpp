#include "helper/agent-host/src/setup/task.h"

#include <fmt/format.h>

#include <system_error>

#include "helper/agent-host/src/host_log.h"
#include "helper/agent-host/src/roots.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

bool is_folder(std::filesystem::path const& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::optional<std::filesystem::path> board_folder(HostSettings const& settings,
                                                  std::vector<paths::RootEntry> const& roots, std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (paths::split_root_prefix(text)) {
        auto place = paths::resolve_root_path(text, roots, paths::Shared::No, paths::MustExist::Yes);
        if (!place) {
            host_log(fmt::format("agent host: the board's folder {} does not open here: {}", text, place.error().message));
            return std::nullopt;
        }
        if (!is_folder(*place)) return std::nullopt;
        return *place;
    }
    if (!paths::is_full_path(text)) return std::nullopt;
    auto place = paths::resolve_root_path(text, roots, paths::Shared::No, paths::MustExist::Yes);
    if (!place || !is_folder(*place)) return std::nullopt;
    if (!folder_counts(*place, roots, settings.clone_roots)) {
        host_log(fmt::format("agent host: the folder {} is outside this computer's storage roots", text));
        return std::nullopt;
    }
    return *place;
}

std::optional<std::filesystem::path> repo_clone(HostSettings const& settings, std::string_view repo,
                                                paths::GitRunner const& git) {
    auto const wanted = paths::normalize_remote(repo);
    if (!wanted) return std::nullopt;
    for (auto const& root : settings.clone_roots) {
        for (auto const& candidate : paths::find_clones(root, repo)) {
            if (!is_folder(candidate)) continue;
            auto const remote = paths::git_remote_url(candidate, git);
            if (!remote) continue;
            auto const key = paths::normalize_remote(*remote);
            if (key && *key == *wanted) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

TaskFolder resolve_task_folder(HostSettings const& settings, std::vector<paths::RootEntry> const& roots,
                               std::string_view repo, std::string_view folder_text, paths::GitRunner const& git) {
    if (auto folder = board_folder(settings, roots, text::trim_white_space(folder_text)))
        return {std::move(folder), TaskFolderKind::Folder};
    if (!repo.empty() && !settings.clone_roots.empty())
        if (auto clone = repo_clone(settings, repo, git)) return {std::move(clone), TaskFolderKind::Repo};
    return {};
}

Task<void> teardown_task(std::string task_session_id, SessionAgent& agent) {
    if (task_session_id.empty()) {
        co_await sleep_for(Clock::duration::zero());  // a void coroutine must suspend before it ends
        co_return;
    }
    co_await agent.close_session(std::move(task_session_id));
}

}  // namespace palvenor::agent
