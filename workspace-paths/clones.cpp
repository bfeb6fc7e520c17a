/*
 * Reads repository addresses, lists the folders under a root where a clone may lie, asks git about
 * a folder and picks the place for a new clone. Address handling works on text alone; questions to
 * git go through run_git, which keeps a git that could not run or ran out of time (an error) apart
 * from one that ran and exited with failure (a result). Choosing a target creates nothing:
 * clone_target_for only checks the settings and the disk and describes the clone that is needed.
 */
#include "workspace-paths/clones.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"
#include "workspace-paths/url.h"

namespace palvenor::paths {

namespace {

// What the two texts hold depends on the kind: GitFailed takes the command and the reason,
// TargetExists only the path. CloneError::text places them in the message, so both must keep the
// same order.
std::unexpected<CloneError> clone_error(CloneErrorKind kind, std::string first = {},
                                        std::string second = {}) {
    return std::unexpected(CloneError{kind, std::move(first), std::move(second)});
}

// Case matters here. The callers read an address that does not match as the "host:path" form.
bool is_url_form(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ssh://");
}

// Drops a final ".git" from a longer text; nothing for an empty text or ".git" itself.
std::optional<std::string_view> without_git_suffix(std::string_view text) {
    if (text.empty() || text == ".git") return std::nullopt;
    if (text.ends_with(".git")) text.remove_suffix(4);
    return text;
}

// A name that, joined to a folder, names a folder directly inside it.
bool is_plain_folder_name(std::string_view name) {
    // A leading '-' is refused because a command could take such a name for an option, and ".."
    // because it would lead out of the folder it is joined to.
    if (name.empty() || name == "." || name == ".." || name.starts_with('-')) return false;
    // The length is given because the set ends with a NUL character, which a plain literal would
    // lose.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool exists_at_all(std::filesystem::path const& path) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and miss a link whose target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// Each folder entry of `folder` (links followed), in listing order.
std::vector<std::filesystem::path> subfolders_of(std::filesystem::path const& folder) {
    // A folder that cannot be listed gives an empty list, and an error midway keeps what was found
    // so far; the error_code forms stop the iterator itself from throwing.
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (std::filesystem::directory_iterator const end; it != end; it.increment(ec)) {
        if (ec) break;
        if (platform::is_folder(it->path())) out.push_back(it->path());
    }
    return out;
}

// A run that came to its end. `succeeded` is false for a non-zero exit, which may be an ordinary
// answer, such as a ref that does not exist.
struct GitRun {
    bool succeeded = false;
    std::string out;
    std::string err;
};

std::expected<GitRun, CloneError> run_git(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                          GitRunner const& git) {
    platform::ProcessOptions process_options;
    // "-C" makes git work in `folder` without changing this process's own working folder, and each
    // argument stays a separate element of the list.
    process_options.argv = {"git", "-C", folder.string()};
    process_options.argv.insert(process_options.argv.end(), args.begin(), args.end());
    process_options.env = git.env;
    auto const ran = platform::run(std::move(process_options), "", git.limit);
    if (!ran) return clone_error(CloneErrorKind::GitFailed, git_command_text(args), ran.error().text);
    if (ran->timed_out)
        return clone_error(CloneErrorKind::GitFailed, git_command_text(args),
                           fmt::format("it did not finish within {} ms", git.limit.count()));
    return GitRun{ran->status.success(), ran->out, ran->err};
}

}  // namespace

std::string CloneError::text() const {
    switch (kind) {
        case CloneErrorKind::InvalidRemote: return "repository remote is invalid";
        case CloneErrorKind::NoCloneRoots: return "no clone roots are configured";
        case CloneErrorKind::CloneRootUnavailable: return fmt::format("clone root is unavailable: {}", first);
        case CloneErrorKind::NotApproved: return "clone on demand is not approved";
        case CloneErrorKind::TargetExists: return fmt::format("clone target already exists: {}", first);
        case CloneErrorKind::BranchNotFound: return fmt::format("branch {} was not found in {}", first, second);
        case CloneErrorKind::CommitNotFound: return fmt::format("commit {} was not found in {}", first, second);
        case CloneErrorKind::GitFailed: return fmt::format("git command failed: {}: {}", first, second);
    }
    return "";
}

// Starts from this process's environment and drops the variables that would point git at another
// repository, index or object store than the folder given with "-C". The '=' in each prefix makes
// the whole name match, so "GIT_DIR=" leaves a longer name alone.
GitRunner default_git_runner() {
    static constexpr std::string_view kRedirecting[] = {
        "GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES=", "GIT_COMMON_DIR=", "GIT_NAMESPACE=",
    };
    GitRunner git;
    for (auto& entry : platform::current_environment()) {
        bool const redirects = std::any_of(std::begin(kRedirecting), std::end(kRedirecting),
                                           [&](std::string_view prefix) { return entry.starts_with(prefix); });
        if (!redirects) git.env.push_back(std::move(entry));
    }
    // Makes git fail when it needs credentials instead of asking on a terminal.
    platform::env_set(git.env, "GIT_TERMINAL_PROMPT", "0");
    return git;
}

std::expected<RemoteKey, CloneError> normalize_remote(std::string_view address) {
    auto const invalid = [] { return clone_error(CloneErrorKind::InvalidRemote); };
    if (has_shell_metachar(address) || has_white_space(address)) return invalid();
    std::string host;
    std::string path_text;
    if (is_url_form(address)) {
        auto const url = parse_url(address);
        if (!url || !url->has_host() || url->hostname().empty()) return invalid();
        host = text::ascii_lower(url->hostname());
        path_text = url->pathname();
        path_text = std::string(trim_white_space(trim_slashes(path_text)));
    } else {
        std::size_t const at = address.find('@');
        if (at == std::string_view::npos) return invalid();
        std::string_view const rest = address.substr(at + 1);
        std::size_t const colon = rest.find(':');
        if (colon == std::string_view::npos) return invalid();
        host = text::ascii_lower(rest.substr(0, colon));
        path_text = std::string(trim_slashes(rest.substr(colon + 1)));
    }
    // Runs after the slashes are trimmed, so "acme/tool.git/" loses its ".git" as well.
    auto const path = without_git_suffix(path_text);
    if (!path) return invalid();
    return RemoteKey{std::move(host), std::string(*path)};
}

std::optional<RepoPathParts> repo_path_parts(std::string_view address) {
    std::string path_text;
    if (is_url_form(address)) {
        auto const url = parse_url(address);
        if (!url) return std::nullopt;
        path_text = url->pathname();
    } else {
        std::size_t const colon = address.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        path_text = std::string(address.substr(colon + 1));
    }
    std::string_view const trimmed = trim_slashes(path_text);
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    // "<=" gives even an empty text one empty segment, so segments.back() below is valid. For
    // "acme/tool" (9 characters) i goes 0, 5, 10 and stops.
    while (i <= trimmed.size()) {
        std::size_t const end = std::min(trimmed.find('/', i), trimmed.size());
        segments.push_back(trimmed.substr(i, end - i));
        i = end + 1;
    }
    auto const name = without_git_suffix(trim_white_space(segments.back()));
    if (!name || !is_plain_folder_name(*name)) return std::nullopt;
    RepoPathParts parts{std::string(*name), std::nullopt};
    if (segments.size() >= 2) {
        std::string_view const owner = segments[segments.size() - 2];
        // A bad owner rejects the whole address instead of falling back to the name alone, so
        // "host:acme//tool" gives none.
        if (!is_plain_folder_name(owner)) return std::nullopt;
        parts.owner = std::string(owner);
    }
    return parts;
}

std::vector<std::filesystem::path> find_clones(std::filesystem::path const& root, std::string_view repo) {
    std::vector<std::filesystem::path> out;
    if (auto const parts = repo_path_parts(repo)) {
        if (parts->owner) out.push_back(root / *parts->owner / parts->name);
        out.push_back(root / parts->name);
    }
    for (auto const& folder : subfolders_of(root)) {
        out.push_back(folder);
        for (auto& inner : subfolders_of(folder)) out.push_back(std::move(inner));
    }
    return out;
}

// For messages only: the arguments are joined without quoting, and "<repo>" stands in place of the
// real folder.
std::string git_command_text(std::vector<std::string> const& args) {
    std::string text = "git -C <repo>";
    for (auto const& arg : args) {
        text += ' ';
        text += arg;
    }
    return text;
}

// False means git ran and exited with failure; an error means it could not be run or did not
// finish in time.
std::expected<bool, CloneError> git_succeeds(std::filesystem::path const& folder, std::vector<std::string> const& args,
                                             GitRunner const& git) {
    auto const ran = TRY(run_git(folder, args, git));
    return ran.succeeded;
}

std::expected<std::string, CloneError> git_remote_url(std::filesystem::path const& folder, GitRunner const& git) {
    std::vector<std::string> const args = {"remote", "get-url", "origin"};
    auto const ran = TRY(run_git(folder, args, git));
    // Unlike in git_succeeds, a failed exit is an error here, since there is no address to answer;
    // git's own message becomes the reason.
    if (!ran.succeeded)
        return clone_error(CloneErrorKind::GitFailed, git_command_text(args),
                           std::string(trim_white_space(text::decode_utf8_lossy(ran.err))));
    return std::string(trim_white_space(text::decode_utf8_lossy(ran.out)));
}

// Looks for a local branch, then for origin's branch as last fetched; nothing is fetched here. The
// full ref prefixes keep a tag or a commit of the same name from counting as a branch.
std::expected<bool, CloneError> git_has_branch(std::filesystem::path const& folder, std::string_view branch,
                                               GitRunner const& git) {
    // "--end-of-options" is rev-parse's own end of options: a plain "--" would make it read the ref as a path.
    auto const has_ref = [&](std::string_view prefix) {
        return git_succeeds(folder, {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("{}{}", prefix, branch)},
                            git);
    };
    if (TRY(has_ref("refs/heads/"))) return true;
    return has_ref("refs/remotes/origin/");
}

std::expected<bool, CloneError> git_has_commit(std::filesystem::path const& folder, std::string_view sha,
                                               GitRunner const& git) {
    // The doubled braces print as single ones, so "abc123" becomes "abc123^{commit}". That suffix
    // asks for a commit, so the id of a tree or a file's content does not count.
    return git_succeeds(folder, {"cat-file", "-e", "--", fmt::format("{}^{{commit}}", sha)}, git);
}

// Checks the settings before touching the disk, and the first failing check decides the error.
// Only the first clone root is considered; if it is not a folder, later ones are not tried.
std::expected<RepoLocation, CloneError> clone_target_for(OpenLink const& link, CloneSettings const& settings) {
    if (!settings.clone_on_demand) return clone_error(CloneErrorKind::NotApproved);
    if (settings.clone_roots.empty()) return clone_error(CloneErrorKind::NoCloneRoots);
    auto const& root = settings.clone_roots.front();
    if (!platform::is_folder(root)) return clone_error(CloneErrorKind::CloneRootUnavailable, root.string());
    auto const parts = repo_path_parts(link.repo);
    if (!parts) return clone_error(CloneErrorKind::InvalidRemote);
    auto const target = parts->owner ? root / *parts->owner / parts->name : root / parts->name;
    // A link at the target counts even when it leads nowhere: a clone must not be written through it.
    if (exists_at_all(target)) return clone_error(CloneErrorKind::TargetExists, target.string());
    return RepoLocation{RepoLocation::NeedsClone{link.repo, target, link.branch, link.sha}};
}

}  // namespace palvenor::paths
