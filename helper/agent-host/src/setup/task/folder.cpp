/*
 * Chooses a task's folder and names its kind. The board's folder wins when it exists and is
 * allowed here; otherwise a local clone of the repository is looked up, and failing that the
 * result is Scratch without a path. Lookup problems are not returned to the caller: they are at
 * most logged, and the next choice is tried.
 */
#include "helper/agent-host/src/setup/task/folder.h"

#include <fmt/format.h>

#include <system_error>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/lane/repository.h"
#include "helper/agent-host/src/roots.h"
#include "platform/text.h"
#include "workspace-paths/folders.h"

namespace palvenor::agent {

// Scratch leaves the switch and shares the final return, which also covers a value outside the
// enum.
std::string_view folder_kind_name(TaskFolderKind kind) {
    switch (kind) {
        case TaskFolderKind::Folder: return "folder";
        case TaskFolderKind::Repo: return "repo";
        case TaskFolderKind::Scratch: break;
    }
    return "scratch";
}

namespace {

// A path that cannot be examined counts as no folder; the error is dropped, not thrown.
bool is_existing_folder(std::filesystem::path const& path) {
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
        if (!is_existing_folder(*place)) return std::nullopt;
        return *place;
    }
    // The home shorthand is expanded before the absolute test, which would otherwise refuse it.
    // Relative text is refused without a log line.
    auto const path = paths::expand_home(std::string(text));
    if (!path.is_absolute() || !is_existing_folder(path)) return std::nullopt;
    // Existence is tested first, so the log line below concerns only folders that exist but lie
    // outside the roots.
    if (!folder_counts(path, roots, settings.clone_roots)) {
        host_log(fmt::format("agent host: the folder {} is outside this computer's storage roots", text));
        return std::nullopt;
    }
    return path;
}

}  // namespace

TaskFolder resolve_task_folder(HostSettings const& settings, std::vector<paths::RootEntry> const& roots,
                               std::string_view repo, std::string_view folder_text, GitLimits const& limits) {
    if (auto folder = board_folder(settings, roots, text::trim_white_space(folder_text)))
        return {std::move(folder), TaskFolderKind::Folder};
    // Without clone roots there is nowhere to look, so the repository lookup is skipped.
    if (!repo.empty() && !settings.clone_roots.empty()) {
        auto const clone = locate_repository(RepoRequest{std::string(repo), std::nullopt, std::nullopt},
                                             paths::CloneSettings{settings.clone_roots, false}, limits);
        if (clone)
            if (auto const* found = std::get_if<paths::RepoLocation::Found>(&clone->where))
                return {found->folder, TaskFolderKind::Repo};
    }
    return {};
}

}  // namespace palvenor::agent
