/*
 * Decides whether a worktree's work has reached the main branch and removes worktrees that are
 * done with. The sweep picks candidates by landed marker or by age, passes over those in use,
 * demands that the branch is merged and then lets git remove the folder without force. The first
 * entry of the worktree list is taken as the main checkout, where the merge checks and removals
 * run. A failed git query before the removal counts as a reason to keep the worktree.
 */
#include "helper/agent-host/src/lane/landed.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "platform/text.h"
#include "workspace-paths/roots.h"

namespace palvenor::agent {

namespace {

// One day, in seconds.
constexpr auto kStaleAfter = std::chrono::seconds(86'400);

// Only a regular file counts; a missing path or a failed look gives false instead of throwing.
bool marker_present(std::filesystem::path const& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The branch's tip is contained in the main branch; any failure counts as not merged.
bool branch_merged(std::string const& main, std::string const& branch, std::string const& main_branch,
                   GitLimits const& limits) {
    // Git exits with 0 for an ancestor and 1 for none, and `run_lane_git` turns every non-zero
    // exit into an error, so a value means merged.
    return run_lane_git(main, {"merge-base", "--is-ancestor", branch, main_branch}, limits).has_value();
}

// What follows a removal: the branch (unless kept) and its landed marker; failures are ignored.
void forget_removed_branch(std::string const& main, std::string const& branch, KeepBranches keep,
                           GitLimits const& limits) {
    // Must follow the worktree's removal, since git does not delete a branch that is checked out
    // in a worktree. The small "-d" also makes git refuse a branch it finds unmerged.
    if (keep == KeepBranches::No) (void)run_lane_git(main, {"branch", "-d", branch}, limits);
    if (auto const common = git_common_dir(main, limits)) {
        std::error_code ignored;
        // Removed even when the branch is kept; a marker left behind would make a later worktree
        // on a branch of that name look landed.
        std::filesystem::remove(landed_marker(*common, branch), ignored);
    }
}

// A ".git" file whose time cannot be read is not stale.
bool git_file_stale(std::filesystem::path const& worktree) {
    std::error_code ec;
    // In a linked worktree ".git" is a small file that points to the repository. The age measured
    // is that of this file, not of the last edit in the worktree.
    auto const changed = std::filesystem::last_write_time(worktree / ".git", ec);
    if (ec) return false;
    return stale_at(changed, std::filesystem::file_time_type::clock::now());
}

// Resolved so that they compare with the sweep's resolved worktree paths; a folder that does not
// resolve is left out.
std::vector<std::filesystem::path> resolved_list(std::vector<std::filesystem::path> const& folders) {
    std::vector<std::filesystem::path> out;
    for (auto const& folder : folders)
        if (auto resolved = resolved_path(folder)) out.push_back(std::move(*resolved));
    return out;
}

// The worktree is the outer folder here: a session in "/w/task/src" holds "/w/task".
bool holds_one_of(std::filesystem::path const& worktree, std::vector<std::filesystem::path> const& folders) {
    for (auto const& folder : folders)
        if (paths::path_lies_inside(folder, worktree)) return true;
    return false;
}

// Landed worktrees that git would not remove, each named once per run of the program.
std::mutex g_kept_landed_mutex;
std::set<std::string> g_kept_landed;

void log_kept_landed(std::string const& path) {
    {
        // The lock covers only the insert and is released before the text is logged.
        std::lock_guard lock(g_kept_landed_mutex);
        if (!g_kept_landed.insert(path).second) return;
    }
    host_log(fmt::format("agent host: the landed worktree {} keeps files that are in no commit; it stays", path));
}

// Offers the free sweep function through the `LandedWorktrees` interface, with the git limits
// fixed when it is made.
class GitLandedWorktrees final : public LandedWorktrees {
public:
    explicit GitLandedWorktrees(GitLimits limits) : m_limits(limits) {}
    std::vector<std::filesystem::path> sweep_landed_worktrees(std::filesystem::path const& folder,
                                                              std::vector<std::filesystem::path> const& session_folders,
                                                              std::vector<std::filesystem::path> const& busy_folders,
                                                              bool keep_branches) override {
        auto const keep = keep_branches ? KeepBranches::Yes : KeepBranches::No;
        std::vector<std::filesystem::path> removed;
        // The qualifier is needed because the member of the same name hides the free function.
        // Session folders protect only stale worktrees and busy folders only landed ones, so a
        // folder given only as a session's does not keep a landed worktree.
        for (auto& path : agent::sweep_landed_worktrees(folder, session_folders, busy_folders, keep, m_limits))
            removed.emplace_back(std::move(path));
        return removed;
    }

private:
    GitLimits m_limits;
};

}  // namespace

bool stale_at(std::filesystem::file_time_type changed, std::filesystem::file_time_type now) {
    // A time in the future, as after a clock change, counts as fresh.
    if (changed >= now) return false;
    // Cut to whole seconds before comparing: 86,400.9 s becomes 86,400 and is not stale, 86,401 s
    // is.
    return std::chrono::duration_cast<std::chrono::seconds>(now - changed) > kStaleAfter;
}

bool has_landed_markers(std::filesystem::path const& folder, GitLimits const& limits) {
    auto const common = git_common_dir(folder, limits);
    if (!common) return false;
    std::error_code ec;
    std::filesystem::directory_iterator it(*common / "palvenor" / "landed", ec);
    // A missing folder sets `ec` and an empty one gives the end iterator; both mean no markers.
    return !ec && it != std::filesystem::directory_iterator();
}

bool lane_work_landed(std::filesystem::path const& worktree, std::string_view branch, CleanIsEnough clean_is_enough,
                      GitLimits const& limits) {
    // Untracked files are not listed, so they do not stop work from counting as landed.
    auto const changes = run_lane_git(worktree, {"status", "--porcelain", "--untracked-files=no"}, limits);
    if (!changes || !text::trim_white_space(*changes).empty()) return false;
    // With `Yes` the commits are not compared at all; the absence of tracked changes decides.
    if (clean_is_enough == CleanIsEnough::Yes) return true;
    auto const entries = list_worktrees(worktree, limits);
    if (!entries || entries->empty()) return false;
    auto const& main = entries->front();
    auto const head = run_lane_git(worktree, {"rev-parse", "HEAD"}, limits);
    auto const base = run_lane_git(main.path, {"rev-parse", main.branch}, limits);
    // Equal commits mean that the worktree has nothing the main branch lacks. Once the main branch
    // moves on the two differ, and only the landed marker can still give true.
    if (head && base && !head->empty() && *head == *base) return true;
    if (branch.empty()) return false;
    auto const common = git_common_dir(worktree, limits);
    return common && marker_present(landed_marker(*common, branch));
}

bool clean_landed(std::filesystem::path const& worktree, KeepBranches keep, GitLimits const& limits) {
    auto const entries = list_worktrees(worktree, limits);
    if (!entries || entries->empty()) return false;
    auto const& main = entries->front();
    auto const here = resolved_path(worktree);
    WorktreeEntry const* entry = nullptr;
    for (auto const& listed : *entries) {
        // Resolved paths are compared because git may list the folder under another spelling, for
        // instance through a symbolic link.
        if (resolved_path(listed.path) == here) {
            // Points into `entries`, which is const and lives until the function returns.
            entry = &listed;
            break;
        }
    }
    bool const on_branch = entry && !entry->branch.empty();
    if (on_branch && !branch_merged(main.path, entry->branch, main.branch, limits)) return false;
    // Run from the main checkout, as the worktree's own folder is about to go. Without "--force"
    // git refuses a worktree with modified or untracked files, and the result is then false.
    if (!run_lane_git(main.path, {"worktree", "remove", worktree.string()}, limits)) return false;
    if (on_branch) forget_removed_branch(main.path, entry->branch, keep, limits);
    return true;
}

std::vector<std::string> sweep_landed_worktrees(std::filesystem::path const& repo,
                                                std::vector<std::filesystem::path> const& keep_when_stale,
                                                std::vector<std::filesystem::path> const& keep_when_landed,
                                                KeepBranches keep, GitLimits const& limits) {
    auto const stale_list = resolved_list(keep_when_stale);
    auto const landed_list = resolved_list(keep_when_landed);
    std::vector<std::string> removed;
    auto const entries = list_worktrees(repo, limits);
    if (!entries || entries->empty()) return removed;
    auto const& main = entries->front();
    auto const common = git_common_dir(repo, limits);
    if (!common) return removed;
    std::optional<std::filesystem::path> worktrees;
    // Without a resolved worktrees folder nothing counts as stale, and only landed markers select
    // a worktree.
    if (auto const folder = worktrees_folder(main.path)) worktrees = resolved_path(*folder);
    if (main.branch.empty()) return removed;

    // Starts at 1 so that the main checkout is never a candidate.
    for (std::size_t i = 1; i < entries->size(); ++i) {
        auto const& entry = (*entries)[i];
        if (entry.branch.empty()) continue;
        auto const folder = resolved_path(entry.path).value_or(std::filesystem::path(entry.path));
        bool const landed = marker_present(landed_marker(*common, entry.branch));
        // Age counts only for worktrees strictly below the worktrees folder; a worktree with a
        // landed marker may lie anywhere.
        bool const stale = !landed && worktrees && paths::path_lies_inside(folder, *worktrees) && folder != *worktrees &&
                           git_file_stale(folder);
        if (!landed && !stale) continue;
        if (holds_one_of(folder, landed ? landed_list : stale_list)) continue;
        // The marker alone is not enough: a branch that gained commits after landing is no longer
        // contained in the main branch, and its worktree stays.
        if (!branch_merged(main.path, entry.branch, main.branch, limits)) continue;
        if (!run_lane_git(main.path, {"worktree", "remove", entry.path}, limits)) {
            // Never by force: what git refuses to remove holds work that exists nowhere else.
            if (landed) {
                // Unlike the check in `lane_work_landed`, this status includes untracked files,
                // which also make git refuse the removal.
                auto const left = run_lane_git(folder, {"status", "--porcelain"}, limits);
                if (left && !text::trim_white_space(*left).empty()) log_kept_landed(entry.path);
            }
            continue;
        }
        forget_removed_branch(main.path, entry.branch, keep, limits);
        // Reached only after git removed the folder, so the result names no worktree that was
        // merely tried.
        removed.push_back(entry.path);
    }
    return removed;
}

std::shared_ptr<LandedWorktrees> landed_worktrees(GitLimits const& limits) {
    return std::make_shared<GitLandedWorktrees>(limits);
}

}  // namespace palvenor::agent
