/*
 * Puts the checks on a candidate in order of cost: a folder seen before or without a ".git" folder
 * is dropped before git is asked for its origin. The first candidate whose origin matches ends the
 * search, as a find or as an error, so a later clone that does have the branch or commit is not
 * reached. Only when no candidate matches does clone_target_for give the answer.
 */
#include "helper/agent-host/src/lane/repository.h"

#include <set>
#include <system_error>

namespace palvenor::agent {

namespace {

// A linked worktree has a file named ".git", so it fails this test; so does a folder that cannot
// be read, since the error code is dropped.
bool is_clone_folder(std::filesystem::path const& candidate) {
    std::error_code ec;
    return std::filesystem::is_directory(candidate / ".git", ec);
}

}  // namespace

std::expected<paths::RepoLocation, paths::CloneError> locate_repository(RepoRequest const& request,
                                                                        paths::CloneSettings const& settings,
                                                                        GitLimits const& limits) {
    // Done first, so that an unusable address fails before any root is searched.
    auto const wanted = paths::normalize_remote(request.remote);
    if (!wanted) return std::unexpected(wanted.error());
    auto const git = lane_git_runner(limits);
    std::set<std::filesystem::path> seen;  // paths order and compare component by component
    for (auto const& root : settings.clone_roots) {
        for (auto const& candidate : paths::find_clones(root, request.remote)) {
            // Overlapping roots can give the same folder twice. Paths are compared as spelled, so
            // two spellings of one folder are both looked at.
            if (!seen.insert(candidate).second) continue;
            if (!is_clone_folder(candidate)) continue;
            auto const origin = paths::git_remote_url(candidate, git);
            if (!origin) continue;
            // Both addresses are compared in normalized form. An origin that cannot be read or
            // normalized only rules out this candidate.
            auto const key = paths::normalize_remote(*origin);
            if (!key || *key != *wanted) continue;
            if (request.branch) {
                auto const has = paths::git_has_branch(candidate, *request.branch, git);
                // From here on the repository is the right one, so a failing git run ends the
                // search instead of moving on to the next candidate.
                if (!has) return std::unexpected(has.error());
                if (!*has)
                    return std::unexpected(paths::CloneError{paths::CloneErrorKind::BranchNotFound, *request.branch,
                                                             candidate.string()});
            }
            if (request.sha) {
                auto const has = paths::git_has_commit(candidate, *request.sha, git);
                if (!has) return std::unexpected(has.error());
                if (!*has)
                    return std::unexpected(
                        paths::CloneError{paths::CloneErrorKind::CommitNotFound, *request.sha, candidate.string()});
            }
            return paths::RepoLocation{paths::RepoLocation::Found{candidate, *origin, request.branch, request.sha}};
        }
    }
    // The tool of the link plays no part in where a clone goes.
    paths::OpenLink const link{paths::OpenTool::claude_code, request.remote, request.branch, request.sha, std::nullopt};
    return paths::clone_target_for(link, settings);
}

}  // namespace palvenor::agent
