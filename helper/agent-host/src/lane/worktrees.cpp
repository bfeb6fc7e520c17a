#include "helper/agent-host/src/lane/worktrees.h"

#include <future>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "workspace-paths/roots.h"

namespace palvenor::agent {

namespace {

// Whether anything at all is at `path`, a link that leads nowhere included.
bool occupied_path(std::filesystem::path const& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

bool branch_of_prefix(std::string_view branch, std::string_view prefix) {
    return branch == prefix || (branch.size() > prefix.size() && branch.starts_with(prefix) && branch[prefix.size()] == '-');
}

std::expected<WorktreeEntry, Error> main_checkout_of(std::vector<WorktreeEntry> const& entries) {
    if (entries.empty()) return fail("not a git repository");
    return entries.front();
}

std::expected<void, Error> require_main_branch(WorktreeEntry const& main) {
    if (main.branch.empty())
        return fail(fmt::format("{} is on a detached HEAD, so there is no branch to work from", main.path));
    return {};
}

std::expected<void, Error> check_branch_names(std::string_view prefix, std::string_view branch) {
    if (!valid_git_name(branch) || (!prefix.empty() && !valid_git_name(prefix)))
        return fail(fmt::format("not a usable branch name: {}", branch));
    return {};
}

std::expected<std::filesystem::path, Error> worktrees_folder_made(std::string const& main) {
    auto const folder = worktrees_folder(main);
    if (!folder) return fail("the checkout has no parent folder");
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", folder->string(), platform::os_error_text(ec.value())));
    return *folder;
}

// The task's branch: the branch itself when it exists, else with a prefix the branch of that prefix
// with the newest commit, else the name as a new branch.
struct ChosenBranch {
    std::string name;
    bool existing = false;
};

// One local branch as `branches_newest_first` lists it.
struct BranchRow {
    std::string_view name;
    std::string_view worktree;  // the worktree that has it checked out; empty when none has
};

// The local branches, newest commit first, each with the worktree that has it checked out. Branches
// are shared by every worktree of a repository, so any of its checkouts lists the same. A row is the
// name and the worktree's path, each ended by a NUL, then a line end.
std::expected<std::string, Error> branches_newest_first(std::filesystem::path const& checkout, GitLimits const& limits) {
    return run_lane_git(checkout,
                        {"for-each-ref", "--sort=-committerdate", "--format=%(refname:short)%00%(worktreepath)%00",
                         "refs/heads/"},
                        limits);
}

std::vector<BranchRow> branch_rows(std::string_view listed) {
    std::vector<BranchRow> rows;
    while (!listed.empty()) {
        auto const name_end = listed.find('\0');
        if (name_end == std::string_view::npos) break;
        auto const path_end = listed.find('\0', name_end + 1);
        auto const row_end = path_end == std::string_view::npos ? listed.size() : path_end;
        auto name = listed.substr(0, name_end);
        while (!name.empty() && (name.front() == '\n' || name.front() == '\r')) name.remove_prefix(1);
        rows.push_back({name, listed.substr(name_end + 1, row_end - name_end - 1)});
        if (path_end == std::string_view::npos) break;
        listed.remove_prefix(path_end + 1);
    }
    return rows;
}

// The task's branch chosen from the listed branches.
ChosenBranch choose_from_branches(std::vector<BranchRow> const& rows, std::string_view prefix, std::string_view branch) {
    std::optional<std::string> of_the_prefix;
    for (auto const& row : rows) {
        if (row.name == branch) return ChosenBranch{std::string(branch), true};
        if (!prefix.empty() && !of_the_prefix && branch_of_prefix(row.name, prefix)) of_the_prefix = std::string(row.name);
    }
    if (of_the_prefix) return ChosenBranch{std::move(*of_the_prefix), true};
    return ChosenBranch{std::string(branch), false};
}

// The text of a file git keeps, without its line end; none when it cannot be read.
std::optional<std::string> git_file_line(std::filesystem::path const& file) {
    auto const held = platform::read_file(file);
    if (!held) return std::nullopt;
    auto line = text::trim_white_space(*held);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

// The shared git folder of a linked worktree, read from the files git keeps for it: "<worktree>/.git"
// names the worktree's own git folder ("gitdir: {}"), whose "commondir" names the shared one. None for
// a checkout that is not a linked worktree, or whose files are not as git writes them.
std::optional<std::filesystem::path> linked_common_dir(std::filesystem::path const& worktree) {
    auto const gitfile = git_file_line(worktree / ".git");
    constexpr std::string_view kGitdir = "gitdir: ";
    if (!gitfile || !gitfile->starts_with(kGitdir)) return std::nullopt;
    std::filesystem::path own = gitfile->substr(kGitdir.size());
    if (own.is_relative()) own = worktree / own;
    auto const common = git_file_line(own / "commondir");
    if (!common) return std::nullopt;
    std::filesystem::path shared = *common;
    if (shared.is_relative()) shared = own / shared;
    return resolved_path(shared);
}

// The main checkout as the worktree list names it, from the lane's branches: git names it after the
// shared git folder without its "/.git", and it is on the branch whose worktree that is. None when
// the repository is laid out otherwise or its main checkout is on no branch.
std::optional<WorktreeEntry> main_checkout_from(std::filesystem::path const& common, std::vector<BranchRow> const& rows) {
    if (common.filename() != ".git" || !common.has_parent_path()) return std::nullopt;
    auto const main = common.parent_path().string();
    for (auto const& row : rows)
        if (row.worktree == main) return WorktreeEntry{main, std::string(row.name)};
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<WorktreeEntry>, Error> list_worktrees(std::filesystem::path const& folder,
                                                                GitLimits const& limits) {
    auto const listed = TRY(run_lane_git(folder, {"worktree", "list", "--porcelain"}, limits));
    std::vector<WorktreeEntry> entries;
    std::string_view rest = listed;
    constexpr std::string_view kWorktree = "worktree ";
    constexpr std::string_view kBranch = "branch refs/heads/";
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kWorktree)) entries.push_back({std::string(line.substr(kWorktree.size())), ""});
        else if (line.starts_with(kBranch) && !entries.empty()) entries.back().branch = line.substr(kBranch.size());
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return entries;
}

std::expected<std::filesystem::path, Error> git_common_dir(std::filesystem::path const& folder,
                                                           GitLimits const& limits) {
    std::filesystem::path common = TRY(run_lane_git(folder, {"rev-parse", "--git-common-dir"}, limits));
    if (common.is_relative()) common = folder / common;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(common, ec);
    if (ec) return fail(fmt::format("git directory not found: {}", platform::os_error_text(ec.value())));
    return resolved;
}

bool valid_git_name(std::string_view name) {
    if (name.empty() || name.size() > 120) return false;
    for (char const c : name) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    if (name.front() == '-' || name.front() == '.' || name.front() == '/') return false;
    if (name.back() == '.' || name.back() == '/') return false;
    if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
    return !name.ends_with(".lock");
}

std::optional<std::filesystem::path> resolved_path(std::filesystem::path const& path) {
    auto canonical = paths::canonicalize_path(path);
    if (!canonical) return std::nullopt;
    return std::move(*canonical);
}

std::string branch_leaf(std::string_view branch) {
    std::string leaf(branch);
    for (auto& c : leaf)
        if (c == '/') c = '-';
    return leaf;
}

std::optional<std::filesystem::path> worktrees_folder(std::filesystem::path const& main) {
    auto checkout = main;
    if (!checkout.has_filename() && checkout.has_relative_path()) checkout = checkout.parent_path();  // "a/b/"
    if (!checkout.has_relative_path()) return std::nullopt;                                          // a root
    auto const parent = checkout.parent_path();
    if (parent.empty()) return std::nullopt;
    auto name = checkout.filename().string();
    if (name.empty()) name = "repo";
    return parent / fmt::format("{}.worktrees", name);
}

std::filesystem::path landed_marker(std::filesystem::path const& common, std::string_view branch) {
    return common / "palvenor" / "landed" / branch_leaf(branch);
}

std::expected<std::filesystem::path, Error> install_land_script(std::filesystem::path const& main,
                                                                std::string_view script, GitLimits const& limits) {
    auto const common = TRY(git_common_dir(main, limits));
    auto const folder = common / "palvenor";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("cannot write {}: {}", folder.string(), platform::os_error_text(ec.value())));
    auto const file = folder / "land.sh";
    // A landing shell may be reading the file right now: an unchanged file is left alone, and a changed
    // one is replaced by a new file (the reader keeps the old one) instead of being rewritten in place.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::regular) {
        auto const held = platform::read_file(file);
        if (held && *held == script) return file;
    }
    auto written = platform::replace_file_naming_target(file, platform::unique_temp_path(file), script);
    if (!written) {
        // The platform's text is "could not write {file}: {os error}"; ours names the file the same way.
        std::string_view text = written.error().text;
        auto const prefix = fmt::format("could not write {}: ", file.string());
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
        return fail(fmt::format("cannot write {}: {}", file.string(), text));
    }
    return file;
}

std::expected<WorktreeInfo, Error> open_lane_worktree(std::filesystem::path const& repo, std::string_view lane,
                                                      std::string_view land_script, GitLimits const& limits) {
    if (!valid_git_name(lane) || lane.find('/') != std::string_view::npos)
        return fail(fmt::format("not a usable lane folder: {}", lane));
    auto const entries = TRY(list_worktrees(repo, limits));
    auto const main = TRY(main_checkout_of(entries));
    TRY_VOID(require_main_branch(main));
    TRY(install_land_script(main.path, land_script, limits));
    auto const folder = worktrees_folder(main.path);
    if (!folder) return fail("the checkout has no parent folder");
    auto const lane_path = *folder / std::string(lane);

    if (auto const resolved = resolved_path(lane_path)) {
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (resolved_path(entries[i].path) == resolved)
                return WorktreeInfo{entries[i].path, entries[i].branch, main.branch, main.path, false};
        }
    }
    if (occupied_path(lane_path)) {
        TRY(run_lane_git(main.path, {"worktree", "prune"}, limits));
        if (occupied_path(lane_path)) return fail(fmt::format("{} exists and is not this lane's worktree", lane_path.string()));
    }
    TRY(worktrees_folder_made(main.path));
    TRY(run_lane_git(main.path, {"worktree", "add", "--quiet", "--detach", lane_path.string(), main.branch}, limits));
    return WorktreeInfo{lane_path, "", main.branch, main.path, true};
}

std::expected<WorktreeInfo, Error> recreate_lane_worktree(std::filesystem::path const& repo, std::string_view prefix,
                                                          std::string_view branch, std::string_view land_script,
                                                          GitLimits const& limits) {
    TRY_VOID(check_branch_names(prefix, branch));
    auto const entries = TRY(list_worktrees(repo, limits));
    auto const main = TRY(main_checkout_of(entries));
    TRY_VOID(require_main_branch(main));
    TRY(install_land_script(main.path, land_script, limits));

    WorktreeEntry const* existing = nullptr;
    for (std::size_t i = 1; i < entries.size() && !existing; ++i)
        if (entries[i].branch == branch) existing = &entries[i];
    for (std::size_t i = 1; i < entries.size() && !existing && !prefix.empty(); ++i)
        if (branch_of_prefix(entries[i].branch, prefix)) existing = &entries[i];
    if (existing) {
        if (platform::is_folder(existing->path))
            return WorktreeInfo{existing->path, existing->branch, main.branch, main.path, false};
        TRY(run_lane_git(main.path, {"worktree", "prune"}, limits));
    }

    if ((!prefix.empty() && branch_of_prefix(main.branch, prefix)) || main.branch == branch)
        return fail(fmt::format("the task's branch {} is checked out in {} itself", main.branch, main.path));
    auto const listed = TRY(branches_newest_first(main.path, limits));
    auto const chosen = choose_from_branches(branch_rows(listed), prefix, branch);
    auto const folder = TRY(worktrees_folder_made(main.path));
    auto const leaf = branch_leaf(chosen.name);
    auto place = folder / leaf;
    for (int n = 2; occupied_path(place); ++n) place = folder / fmt::format("{}-{}", leaf, n);

    if (chosen.existing)
        TRY(run_lane_git(main.path, {"worktree", "add", "--quiet", place.string(), chosen.name}, limits));
    else
        TRY(run_lane_git(main.path, {"worktree", "add", "--quiet", "-b", chosen.name, place.string(), main.branch},
                         limits));
    return WorktreeInfo{place, chosen.name, main.branch, main.path, true};
}

LaneWorktreeLook look_at_lane_worktree(std::filesystem::path const& worktree, GitLimits const& limits) {
    // Two git runs side by side; the shared git folder comes from git's files for the worktree.
    auto changes = std::async(std::launch::async, [&] {
        return run_lane_git(worktree, {"status", "--porcelain", "--untracked-files=no"}, limits);
    });
    LaneWorktreeLook look;
    look.worktree = worktree;
    look.branches = branches_newest_first(worktree, limits);
    look.common = linked_common_dir(worktree);
    look.changes = changes.get();
    return look;
}

std::expected<WorktreeInfo, Error> checkout_task_branch(LaneWorktreeLook const& look, std::string_view prefix,
                                                        std::string_view branch, std::string_view previous,
                                                        KeepBranches keep, GitLimits const& limits) {
    TRY_VOID(check_branch_names(prefix, branch));
    auto const& worktree = look.worktree;
    auto const changes = TRY(look.changes);
    if (!text::trim_white_space(changes).empty()) return fail("the lane's worktree has uncommitted changes");
    auto const listed = TRY(look.branches);
    auto const rows = branch_rows(listed);
    // The branch list names the worktree of each branch; the worktree list is asked only when it does
    // not tell which checkout is the main one.
    auto main = look.common ? main_checkout_from(*look.common, rows) : std::nullopt;
    if (!main) main = TRY(main_checkout_of(TRY(list_worktrees(worktree, limits))));
    std::error_code ec;
    auto const here = std::filesystem::canonical(worktree, ec);
    if (ec) return fail(fmt::format("{}: {}", worktree.string(), platform::os_error_text(ec.value())));

    auto const chosen = choose_from_branches(rows, prefix, branch);
    if (chosen.existing) {
        for (auto const& row : rows) {
            if (row.name != chosen.name || row.worktree.empty()) continue;
            if (resolved_path(std::filesystem::path(std::string(row.worktree))) == here) continue;  // this worktree
            return fail(fmt::format("the task's branch {} is checked out in another worktree", chosen.name));
        }
        TRY(run_lane_git(worktree, {"checkout", "--quiet", chosen.name}, limits));
    } else {
        TRY(run_lane_git(worktree, {"checkout", "--quiet", "-b", chosen.name, main->branch}, limits));
    }

    if (!previous.empty() && previous != chosen.name && previous != main->branch) {
        if (keep == KeepBranches::No) (void)run_lane_git(main->path, {"branch", "-d", std::string(previous)}, limits);
        auto const common = look.common ? std::expected<std::filesystem::path, Error>(*look.common)
                                        : git_common_dir(main->path, limits);
        if (common) {
            std::error_code ignored;
            std::filesystem::remove(landed_marker(*common, previous), ignored);
        }
    }
    return WorktreeInfo{here, chosen.name, main->branch, main->path, false};
}

std::expected<WorktreeInfo, Error> checkout_task_branch(std::filesystem::path const& worktree, std::string_view prefix,
                                                        std::string_view branch, std::string_view previous,
                                                        KeepBranches keep, GitLimits const& limits) {
    TRY_VOID(check_branch_names(prefix, branch));
    return checkout_task_branch(look_at_lane_worktree(worktree, limits), prefix, branch, previous, keep, limits);
}

}  // namespace palvenor::agent
