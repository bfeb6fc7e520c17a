/*
 * Finds what a task changed in one repository by asking git. compute_changes tries a worktree on a
 * branch naming the key, then the landing history, then the branches; list_commits searches the
 * main checkout's log by itself. Finding nothing leads on to the next way, while an error ends the
 * search. The git commands built here run through changes_git, which fits each into what remains
 * of the shared deadline. Diffs are not collected as text: run_git_into feeds them into a
 * DiffParser as they arrive, and parse_unified_diff then turns the parser into the record.
 */
#include "helper/agent-host/src/changes/record.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/agent-host/src/lane/worktrees.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using std::chrono::milliseconds;

// These override the user's own git settings. The parser looks for "--- a/" and "+++ b/", which
// the prefix settings could change, and with quotepath on, a path with non-ASCII letters would be
// printed in quotes with escapes and not match.
std::vector<std::string> const kChangesGitOptions = {"-c", "core.quotepath=off", "-c", "diff.noprefix=false",
                                                     "-c", "diff.mnemonicPrefix=false"};

// The flags keep the output in the form DiffParser reads: colour codes would hide the line starts,
// and external diff or textconv programs could replace the text. With one commit git compares it
// with the working files; git_diff adds a second one for a range.
std::vector<std::string> diff_args(std::string_view older) {
    std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--find-renames",
                                     "--src-prefix=a/", "--dst-prefix=b/"};
    args.emplace_back(older);
    return args;
}

bool past_deadline(ChangesRun const& run) { return run.deadline && Clock::now() >= *run.deadline; }

// What remains of the deadline, or none without one.
std::optional<milliseconds> time_left(ChangesRun const& run) {
    if (!run.deadline) return std::nullopt;
    // A deadline that has passed gives 0, not a negative time. Fractions are dropped, so 0.6 ms
    // left also counts as nothing left.
    return std::max(std::chrono::duration_cast<milliseconds>(*run.deadline - Clock::now()), milliseconds(0));
}

// The lanes' limits with the query limit held within the deadline, for the worktree lookups.
GitLimits within_deadline(ChangesRun const& run) {
    auto limits = run.git;
    // With a query limit of 10 s and 4 s left the lookup gets 4 s. With nothing left it still gets
    // 1 ms, whereas changes_git does not start git at all then.
    if (auto const left = time_left(run)) limits.query = std::max(std::min(limits.query, *left), milliseconds(1));
    return limits;
}

std::expected<GitRun, Error> changes_git(std::filesystem::path const& folder,
                                         std::optional<std::filesystem::path> const& index_file,
                                         std::vector<std::string> const& args, ChangesRun const& run,
                                         platform::OutputSink sink) {
    // The subcommand has to be the first argument, since it chooses the limit; the "-c" options
    // are passed separately for that reason.
    auto limit = !args.empty() && args[0] == "diff" ? run.diff : run.git.query;
    if (auto const left = time_left(run)) {
        if (*left <= milliseconds(0)) return fail(changes_budget_text(run));
        limit = std::min(limit, *left);
    }
    GitRunExtras extras{.options = kChangesGitOptions, .env = {}, .out = std::move(sink)};
    // git reads and writes this file in place of the worktree's own index.
    if (index_file) extras.env.push_back("GIT_INDEX_FILE=" + index_file->string());
    auto ran = run_git_process(folder, args, limit, run.git, extras);
    if (!ran || !ran->status.success()) {
        // A run stopped by a limit that the deadline had shortened would look like a failure of
        // git itself, so the deadline is checked first. A run that succeeded counts even if the
        // deadline passed meanwhile.
        if (past_deadline(run)) return fail(changes_budget_text(run));
        if (!ran) return std::unexpected(std::move(ran).error());
        return fail(fmt::format("git {} failed: {}", fmt::join(args, " "),
                                text::trim_white_space(text::decode_utf8_lossy(ran->err))));
    }
    return ran;
}

// A commit id as the landing script writes it: 40 or 64 hex digits, so that nothing else of a history
// file ever reaches git's command line.
bool full_commit_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Removes the private folder of a worktree diff's index copy on every way out.
class TempFolder {
public:
    explicit TempFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    // A copy would remove the folder a second time, perhaps while the other one still uses it.
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        // The form with an error code is used because a destructor must not throw; a folder that
        // cannot be removed is left behind.
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string index_copy_name() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 0);
    return fmt::format("palvenor-changes-{}-{}.index", platform::current_process_id(), ns);
}

// The main checkout (listed first) of a repository's worktree list.
std::optional<MainCheckout> main_checkout_in(std::vector<WorktreeEntry> const& worktrees, ChangesRun const& run) {
    if (worktrees.empty()) return std::nullopt;
    auto const& first = worktrees.front();
    MainCheckout main{.path = first.path, .branch = first.branch, .tip = ""};
    // The full ref name keeps a tag with the same name as the branch from being taken. A detached
    // checkout has no branch, so HEAD stands in for it.
    auto const tip = verify_commit(main.path, main.branch.empty() ? "HEAD" : "refs/heads/" + main.branch, run);
    // When nothing resolves, as in a repository without commits, the tip stays empty, and
    // compute_changes and list_commits then find nothing.
    if (tip) main.tip = *tip;
    return main;
}

// A parser for a diff that streams in: the kept text's whole room is taken at once (what is never
// written costs no memory), so that it is not copied as it grows.
DiffParser streamed_parser(ChangesRun const& run) { return DiffParser(run.diff_limits, run.diff_limits.kept); }

// The worktree way: the first worktree (the main checkout left out) on a branch that names the key.
// Nothing when there is none or its diff is empty.
ChangesFound worktree_changes(MainCheckout const& main, std::vector<WorktreeEntry> const& worktrees,
                              std::string_view key, ChangesRun const& run) {
    // The list is checked for being empty because begin() + 1 would then lie past its end. A
    // worktree that git still lists but whose folder is gone is passed over.
    auto const found = std::find_if(worktrees.begin() + (worktrees.empty() ? 0 : 1), worktrees.end(), [&](auto const& w) {
        return mentions_key(w.branch, key) && platform::is_folder(w.path);
    });
    if (found == worktrees.end()) return std::nullopt;
    std::filesystem::path const worktree(found->path);
    // The diff starts where the worktree's branch left the main one, so commits that reached the
    // main branch since then do not show up as undone by the task. HEAD is the worktree's own
    // because git runs in its folder.
    auto const base = text::trimmed(TRY(run_git(worktree, std::nullopt, {"merge-base", "HEAD", main.tip}, run)));
    // A linked worktree keeps its index in the repository's git folder, not beside its files, so
    // git is asked for the place. The path must be absolute because this process, which copies the
    // file, has its own current folder.
    auto const index = text::trimmed(
        TRY(run_git(worktree, std::nullopt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}, run)));

    // The index is copied into a folder of our own, so that untracked files can be added to the copy
    // and the worktree's own index is never written.
    auto const made = platform::make_private_temp_folder("palvenor-changes-");
    if (!made) return fail(fmt::format("cannot copy the index: {}", made.error().text));
    // This has to live until the diff below has ended, as git reads the index copy from it.
    TempFolder const folder(*made);
    auto const copy = folder.path() / index_copy_name();
    std::error_code ec;
    // Without an index file there is nothing to copy; git treats the missing copy as an empty
    // index and creates it in the next step.
    if (std::filesystem::is_regular_file(index, ec)) {
        auto const copied = platform::copy_file_exclusive(index, copy);
        if (!copied) return fail(fmt::format("cannot copy the index: {}", copied.error().text));
    }
    // git diff leaves out untracked files. Marked as intended to be added, new files appear in it
    // with their whole text, while ignored files stay out.
    TRY(run_git(worktree, copy, {"add", "--intent-to-add", "--all", "."}, run));
    auto parser = streamed_parser(run);
    auto const bytes = TRY(run_git_into(worktree, copy, diff_args(base), parser, run));
    // A worktree without changes is no answer, so the search goes on with the landing history.
    // Other worktrees naming the key are not tried.
    if (bytes == 0) return std::nullopt;
    return parse_unified_diff("worktree", found->branch, main.branch, base, "", parser);
}

// The landed way: the newest history file that names the key, its last range of landings.
ChangesFound landed_changes(MainCheckout const& main, std::string_view key, ChangesRun const& run) {
    auto const common = git_common_dir(main.path, within_deadline(run));
    if (!common) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(*common / "palvenor" / "history", ec);
    // A repository without a history folder ends here, as one where nothing has landed.
    if (ec) return std::nullopt;
    struct Entry {
        std::string name;
        std::filesystem::file_time_type time;
        std::filesystem::path path;
    };
    std::vector<Entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error in the middle ends the listing, but the files met before it are still used.
        if (ec) break;
        auto name = text::decode_utf8_lossy(it->path().filename().native());
        if (!mentions_key(name, key)) continue;
        std::error_code time_error;
        auto const time = it->last_write_time(time_error);
        if (time_error) continue;
        entries.push_back({std::move(name), time, it->path()});
    }
    if (entries.empty()) return std::nullopt;
    // Only the newest file is read. If it turns out to be unreadable or malformed, this way finds
    // nothing and does not fall back to an older file.
    std::ranges::stable_sort(entries, [](auto const& a, auto const& b) { return a.time > b.time; });
    auto const& newest = entries.front();
    auto const text = platform::read_file(newest.path);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;

    std::vector<std::pair<std::string, std::string>> ranges;
    for (auto const line : text::output_lines(*text)) {
        auto const blank = line.find(' ');
        // A line without a blank is skipped, but a line with one whose two parts are not full
        // commit ids makes the whole file count as nothing.
        if (blank == std::string_view::npos) continue;
        auto const older_text = text::trim_white_space(line.substr(0, blank));
        auto const newer_text = text::trim_white_space(line.substr(blank + 1));
        if (!full_commit_id(older_text) || !full_commit_id(newer_text)) return std::nullopt;
        // Both ends must still exist as commits in the repository. The ids git returns are
        // compared below, so a difference in upper and lower case does not matter.
        auto const older = verify_commit(main.path, older_text, run);
        auto const newer = verify_commit(main.path, newer_text, run);
        if (!older || !newer) return std::nullopt;
        // A landing that starts where a range ends lengthens that range. The lines "A B", "B C"
        // and "D E" give the ranges A to C and D to E; the record then shows D to E, with earlier
        // 1.
        auto const follows = std::ranges::find_if(ranges, [&](auto const& r) { return r.second == *older; });
        if (follows != ranges.end()) follows->second = *newer;
        else ranges.emplace_back(*older, *newer);
    }
    if (ranges.empty()) return std::nullopt;
    auto const& [older, newer] = ranges.back();
    auto parser = streamed_parser(run);
    TRY(git_diff(main.path, older, newer, parser, run));
    auto record = parse_unified_diff("landed", newest.name, main.branch, older, newer, parser);
    record.earlier = ranges.size() - 1;
    return record;
}

// The branch way: the branch with the newest commit that names the key, the main checkout's own left out.
ChangesFound branch_changes(MainCheckout const& main, std::string_view key, ChangesRun const& run) {
    // git sorts by commit date with the newest first, so the first matching name is the one wanted
    // and the loop can stop there.
    auto const refs = TRY(run_git(main.path, std::nullopt,
                                  {"for-each-ref", "--sort=-committerdate", "--format=%(refname:short)", "refs/heads/"},
                                  run));
    std::optional<std::string> branch;
    for (auto const line : text::output_lines(refs)) {
        if (line != main.branch && mentions_key(line, key)) {
            branch = std::string(line);
            break;
        }
    }
    if (!branch) return std::nullopt;
    auto const tip = verify_commit(main.path, "refs/heads/" + *branch, run);
    if (!tip) return std::nullopt;
    // As for a worktree, the diff starts at the point where the branch left the main one.
    auto const base = text::trimmed(TRY(run_git(main.path, std::nullopt, {"merge-base", *tip, main.tip}, run)));
    auto parser = streamed_parser(run);
    TRY(git_diff(main.path, base, *tip, parser, run));
    // Unlike the worktree way, a branch whose diff is empty still gives a record, one without
    // files.
    return parse_unified_diff("branch", *branch, main.branch, base, *tip, parser);
}

}  // namespace

std::string changes_budget_text(ChangesRun const& run) {
    // Whole seconds only: a budget of 1500 ms reads "1 s".
    return fmt::format("the changes could not be gathered within {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(run.budget).count());
}

std::expected<std::string, Error> run_git(std::filesystem::path const& folder,
                                          std::optional<std::filesystem::path> const& index_file,
                                          std::vector<std::string> const& args, ChangesRun const& run) {
    // Without a sink the output is collected in the run's result, which suits short answers; diffs
    // go through run_git_into.
    auto ran = TRY(changes_git(folder, index_file, args, run, {}));
    return text::decode_utf8_lossy(ran.out);
}

std::expected<std::uint64_t, Error> run_git_into(std::filesystem::path const& folder,
                                                 std::optional<std::filesystem::path> const& index_file,
                                                 std::vector<std::string> const& args, DiffParser& parser,
                                                 ChangesRun const& run) {
    std::uint64_t bytes = 0;
    // The count is of raw bytes, so the caller can tell an empty diff. After a failure the parser
    // may hold part of a diff and must not be turned into a record; on success it is still
    // unfinished and parse_unified_diff ends it.
    TRY(changes_git(folder, index_file, args, run, [&](std::string_view piece) {
        bytes += piece.size();
        parser.feed(piece);
    }));
    return bytes;
}

std::expected<std::uint64_t, Error> git_diff(std::filesystem::path const& folder, std::string_view older,
                                             std::string_view newer, DiffParser& parser, ChangesRun const& run) {
    auto args = diff_args(older);
    args.emplace_back(newer);
    return run_git_into(folder, std::nullopt, args, parser, run);
}

std::optional<std::string> verify_commit(std::filesystem::path const& folder, std::string_view revision,
                                         ChangesRun const& run) {
    // "^{commit}" follows a tag to its commit and refuses an id that names a file or a folder
    // tree.
    auto const out = run_git(folder, std::nullopt, {"rev-parse", "--verify", "--quiet", std::string(revision) + "^{commit}"},
                             run);
    // A failure of any kind gives nothing, a passed deadline included, so callers cannot tell that
    // from an unknown commit.
    if (!out) return std::nullopt;
    auto id = text::trimmed(*out);
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<MainCheckout> main_checkout_of(std::filesystem::path const& folder, ChangesRun const& run) {
    auto const listed = list_worktrees(folder, within_deadline(run));
    if (!listed) return std::nullopt;
    return main_checkout_in(*listed, run);
}

std::uint64_t shortstat_size(std::string_view output) {
    std::uint64_t size = 0;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto const sep = output.find(", ", start);
        auto part = output.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // git prints " 3 files changed, 10 insertions(+), 2 deletions(-)" with a blank in front,
        // so the first part's word is empty and the file count is left out. The others give 10 + 2
        // = 12.
        auto const word = part.substr(0, part.find(' '));
        auto digits = word;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint64_t n = 0;
        auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Only a word made up entirely of digits counts, after one optional "+". A number too
        // large for 64 bits is reported as an error and left out.
        bool const whole = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
        // The sum stops at the largest value instead of wrapping round to a small one.
        if (whole) size = n > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : size + n;
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    return size;
}

std::uint64_t range_size(std::filesystem::path const& folder, std::string_view older, std::string_view newer,
                         ChangesRun const& run) {
    auto const out = run_git(folder, std::nullopt, {"diff", "--shortstat", std::string(older), std::string(newer)}, run);
    // A range that git could not measure gets size 0, so one failed measurement does not end the
    // search.
    return shortstat_size(out ? *out : std::string());
}

ChangesFound compute_changes(std::filesystem::path const& repo, std::string_view key, ChangesRun const& run) {
    if (!valid_git_name(key)) return std::nullopt;
    // Every worktree of a repository lists the same worktrees, the main checkout first.
    auto const worktrees = list_worktrees(repo, within_deadline(run));
    if (!worktrees) return std::nullopt;
    auto const main = main_checkout_in(*worktrees, run);
    // The main checkout's tip is needed as the other end of the merge bases, so without it none of
    // the ways can work.
    if (!main || main->tip.empty()) return std::nullopt;
    // The order puts work still in progress before landed work, and that before a branch without a
    // worktree. The first way that finds a record answers.
    if (auto found = TRY(worktree_changes(*main, *worktrees, key, run))) return found;
    if (auto found = TRY(landed_changes(*main, key, run))) return found;
    return branch_changes(*main, key, run);
}

ChangesFound list_commits(std::filesystem::path const& repo, std::string_view key, ChangesRun const& run) {
    if (!valid_git_name(key)) return std::nullopt;
    auto const main = main_checkout_of(repo, run);
    if (!main || main->tip.empty()) return std::nullopt;
    // Each line is the commit, its parents, a tab and the subject. Only the main line is followed,
    // so commits brought in by a merge are seen through the merge commit alone, and at most the
    // newest 2000 are looked at.
    auto const log = TRY(run_git(main->path, std::nullopt,
                                 {"log", "--first-parent", "-n", "2000", "--format=%H %P%x09%s", main->tip}, run));
    std::vector<std::pair<std::string, std::string>> ranges;  // first parent, commit; newest first
    for (auto const line : text::output_lines(log)) {
        auto const tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto const ids = line.substr(0, tab);
        if (!mentions_key(line.substr(tab + 1), key)) continue;
        auto const blank = ids.find(' ');
        auto const commit = ids.substr(0, blank);
        std::string_view parent;
        if (blank != std::string_view::npos) {
            parent = ids.substr(blank + 1);
            // A merge lists several parents and only the first is kept, so "c p1 p2" becomes the
            // range from p1 to c: what the merge brought into the main line.
            parent = parent.substr(0, parent.find(' '));
        }
        ranges.emplace_back(parent, commit);
    }
    if (ranges.empty()) return std::nullopt;
    // A commit without a parent (the first of its history) is compared with the empty tree, whose id
    // depends on the repository's object format, so git is asked for it.
    std::string empty_tree;
    // Most searches do not meet a first commit, so the extra git run is made only when one
    // matched.
    if (std::ranges::any_of(ranges, [](auto const& r) { return r.first.empty(); }))
        empty_tree =
            text::trimmed(TRY(run_git(main->path, std::nullopt, {"hash-object", "-t", "tree", "/dev/null"}, run)));
    auto const older_end = [&](std::string const& parent) -> std::string const& {
        return parent.empty() ? empty_tree : parent;
    };
    std::size_t best = 0;
    // Each match costs one git run. Once the deadline has passed the remaining sizes come out as
    // 0, and the final diff below then fails with the budget text.
    std::uint64_t best_size = range_size(main->path, older_end(ranges[0].first), ranges[0].second, run);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        auto const size = range_size(main->path, older_end(ranges[i].first), ranges[i].second, run);
        // The strict comparison keeps the newer commit when sizes are equal: sizes 4, 30 and 30,
        // newest first, choose the second.
        if (size > best_size) {
            best = i;
            best_size = size;
        }
    }
    auto const& [parent, commit] = ranges[best];
    auto parser = streamed_parser(run);
    TRY(git_diff(main->path, older_end(parent), commit, parser, run));
    // The record keeps the parent as the log gave it, so for a first commit base_sha is empty and
    // not the empty tree's id.
    auto record = parse_unified_diff("commits", main->branch, "", parent, commit, parser);
    // This counts all the other matching commits, newer ones too: with 3 matches it is 2,
    // whichever was chosen.
    record.earlier = ranges.size() - 1;
    return record;
}

}  // namespace palvenor::agent
