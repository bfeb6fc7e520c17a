#pragma once
// What a task changed in one repository, found in four ways: a worktree whose branch names the task's
// key (its working files against the point its branch left the main checkout's branch, new files
// included), the landing history the landing script keeps, a local branch that names the key, or the
// main checkout's commits whose subject names it. Every search starts from the repository's main
// checkout and runs git one command after the other; it blocks its thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/changes/diff.h"
#include "helper/agent-host/src/lane/git.h"
#include "platform/error.h"

namespace palvenor::agent {

// The limits of the searches' git runs, and an optional deadline for all of them: a run is given at
// most what remains of it, and once it has passed every failure is told as "the changes could not be
// gathered within {} s" with `budget`.
struct ChangesRun {
    GitLimits git{};                            // `query` bounds every run but the diffs
    std::chrono::milliseconds diff{120'000};    // one "diff" run
    std::chrono::milliseconds budget{120'000};  // the whole answer, for the message
    std::optional<Clock::time_point> deadline;
    DiffLimits diff_limits{};
};

// "the changes could not be gathered within {} s" with the run's budget.
std::string changes_budget_text(ChangesRun const& run);

// The main checkout of a repository: its folder as git lists it, its branch (empty on a detached
// HEAD) and the full commit id of that branch, or of HEAD; the tip is empty when there is no commit.
struct MainCheckout {
    std::string path;
    std::string branch;
    std::string tip;
    bool operator==(MainCheckout const&) const = default;
};

// A search's answer: a record, nothing (not found that way), or the failure text.
using ChangesFound = std::expected<std::optional<ChangesRecord>, Error>;

// Tries the worktree, landed and branch ways, in this order.
ChangesFound compute_changes(std::filesystem::path const& repo, std::string_view key, ChangesRun const& run = {});
// The main checkout's commits whose subject names the key; the largest change is shown. A commit
// without a parent is compared with the empty tree; its record's base_sha is then empty.
ChangesFound list_commits(std::filesystem::path const& repo, std::string_view key, ChangesRun const& run = {});

// The main checkout of the folder's repository; nothing when the worktree list cannot be read.
std::optional<MainCheckout> main_checkout_of(std::filesystem::path const& folder, ChangesRun const& run = {});
// The full commit id of `revision`, or nothing.
std::optional<std::string> verify_commit(std::filesystem::path const& folder, std::string_view revision,
                                         ChangesRun const& run = {});
// The inserted plus the deleted lines between two commits; 0 when git cannot tell.
std::uint64_t range_size(std::filesystem::path const& folder, std::string_view older, std::string_view newer,
                         ChangesRun const& run = {});
// Reads the numbers of "git diff --shortstat" output, as `range_size` adds them.
std::uint64_t shortstat_size(std::string_view output);

// git with "core.quotepath=off", "diff.noprefix=false" and "diff.mnemonicPrefix=false", the index file
// when one is given, LC_ALL=C; its standard output lossily decoded, untrimmed. Errors: "git is not
// available: {}", "git {} failed: {}" (the arguments, git's trimmed standard error), and the limits'.
std::expected<std::string, Error> run_git(std::filesystem::path const& folder,
                                          std::optional<std::filesystem::path> const& index_file,
                                          std::vector<std::string> const& args, ChangesRun const& run = {});
// The same with standard output fed into `parser` as git writes it; the number of bytes it wrote.
std::expected<std::uint64_t, Error> run_git_into(std::filesystem::path const& folder,
                                        std::optional<std::filesystem::path> const& index_file,
                                        std::vector<std::string> const& args, DiffParser& parser,
                                        ChangesRun const& run = {});
// git's diff from `older` to `newer`, renames found, no external or text-converting drivers.
std::expected<std::uint64_t, Error> git_diff(std::filesystem::path const& folder, std::string_view older,
                                             std::string_view newer, DiffParser& parser, ChangesRun const& run = {});

}  // namespace palvenor::agent
