/*
 * Finds the code changes that belong to a task and answers with a JSON object whose "status" tells
 * the outcome. Folders and places are first resolved to repositories, with extra task keys taken
 * from branch or worktree names. Each key is then tried in each repository for computed changes,
 * and after that the caller's own keys are tried for a list of commits. The first result or error
 * ends the search. The git work is handed one shared run, whose deadline is set once at the start.
 */
#include "helper/agent-host/src/changes/answer.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// The limit for a failure message, in Unicode scalars rather than bytes.
constexpr std::size_t kMessageScalars = 400;

// Compares the spelling only, without touching the disk, so links are not followed. "/a/b/" has an
// empty last component and is reduced to "/a/b"; the root has no relative part and stays as it is.
bool same_components(std::filesystem::path const& a, std::filesystem::path const& b) {
    auto norm = [](std::filesystem::path const& p) {
        auto n = p.lexically_normal();
        if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
        return n;
    };
    return norm(a) == norm(b);
}

// What a path leads to, before anything is added to the lists.
struct Located {
    // Nowhere is the default, so an early return of an empty value means that the path led to
    // nothing.
    FolderLeads leads = FolderLeads::Nowhere;
    MainCheckout main;
    std::string name;  // the branch or worktree folder name met
};

Located locate_change_folder(std::filesystem::path const& path, ChangesRun const& run) {
    // A relative path would depend on the process's current folder.
    if (!path.is_absolute()) return {};
    std::filesystem::path repo;
    std::string name;
    auto from_work_tree = [&](std::filesystem::path const& folder) {
        auto const top = repo_top_and_branch(folder, run);
        if (!top) return false;
        repo = top->first;
        name = top->second;
        return true;
    };
    if (platform::is_folder(path)) {
        if (!from_work_tree(path)) return {};
    } else {
        // A worktree folder that is gone may still name its repository: "<repo>.worktrees/<name>/...".
        std::vector<std::filesystem::path> parts(path.begin(), path.end());
        std::filesystem::path before;
        bool found = false;
        // For "/w/app.worktrees/t1/src" the loop reaches "app.worktrees" with "/w" before it,
        // tests "/w/app" and takes "t1" as the name. The bound i + 1 makes sure that a name
        // follows; if the candidate is no folder, the search goes on.
        for (std::size_t i = 0; i + 1 < parts.size() && !found; ++i) {
            auto const text = parts[i].string();
            if (std::string_view(text).ends_with(".worktrees")) {
                auto const candidate = before / text.substr(0, text.size() - std::string_view(".worktrees").size());
                if (platform::is_folder(candidate)) {
                    repo = candidate;
                    name = parts[i + 1].string();
                    found = true;
                }
            }
            before /= parts[i];
        }
        if (!found) {
            // Only the nearest parent that exists is asked, as git itself looks further up from
            // there. The root is its own parent, which ends the walk.
            for (auto parent = path.parent_path();; parent = parent.parent_path()) {
                if (platform::is_folder(parent)) {
                    if (!from_work_tree(parent)) return {};
                    break;
                }
                if (parent == parent.parent_path()) return {};
            }
        }
    }
    auto main = main_checkout_of(repo, run);
    if (!main) return {};
    // An empty tip is kept apart from Nowhere, so that a repository without commits is not
    // reported as no repository.
    if (main->tip.empty()) return {FolderLeads::NoCommit, std::move(*main), std::move(name)};
    return {FolderLeads::Repository, std::move(*main), std::move(name)};
}

bool holds_repo(std::vector<std::string> const& repos, std::string const& repo) {
    return std::ranges::any_of(repos, [&](auto const& r) { return same_components(r, repo); });
}

void add_keys(std::vector<std::string>& keys, std::vector<std::string> found) {
    // New keys go to the end, since their order is the order of the search.
    for (auto& key : found)
        if (!text::contains(keys, key)) keys.push_back(std::move(key));
}

json::Value answer_of(std::string_view status, std::optional<std::string> message = std::nullopt) {
    json::Value out = json::Value::object();
    out["status"] = status;
    if (message) out["message"] = std::move(*message);
    return out;
}

json::Value failed_answer(std::string const& text) {
    // Decoding comes before the cut, so bytes that are not valid UTF-8 neither reach the JSON nor
    // upset the count.
    return answer_of("failed", std::string(text::cut_scalars(text::decode_utf8_lossy(text), kMessageScalars)));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> repo_top_and_branch(std::filesystem::path const& folder,
                                                                       ChangesRun const& run) {
    auto const top = run_git(folder, std::nullopt, {"rev-parse", "--show-toplevel"}, run);
    if (!top) return std::nullopt;
    auto top_folder = text::trimmed(*top);
    // The command fails on a detached HEAD; the folder still counts, with an empty branch name.
    auto const branch = run_git(top_folder, std::nullopt, {"symbolic-ref", "--short", "-q", "HEAD"}, run);
    return std::pair{std::move(top_folder), branch ? text::trimmed(*branch) : std::string()};
}

FolderLeads resolve_change_folder(std::filesystem::path const& path, std::vector<std::string>& repos,
                                  std::vector<std::string>& keys, ChangesRun const& run,
                                  std::function<bool(std::string const&)> const& counts) {
    auto const located = locate_change_folder(path, run);
    if (located.leads != FolderLeads::Repository) return located.leads;
    // The filter runs before either list changes, so a refused repository leaves no key behind.
    if (counts && !counts(located.main.path)) return FolderLeads::Nowhere;
    if (!holds_repo(repos, located.main.path)) repos.push_back(located.main.path);
    // The branch of the main checkout says nothing about a task, so only a differing name adds
    // keys.
    if (!located.name.empty() && located.name != located.main.branch) add_keys(keys, branch_task_keys(located.name));
    return FolderLeads::Repository;
}

json::Value task_changes(std::vector<std::filesystem::path> const& folders, std::vector<std::string> const& keys,
                         std::vector<std::string> const& places, TaskChangesOptions const& options) {
    auto run = options.run;
    // The budget covers the whole call, not each git command or repository.
    run.deadline = Clock::now() + run.budget;
    std::vector<std::string> key_list = keys;
    std::vector<std::string> repos;

    // The folders are resolved first, into lists of their own: a place may lead only to a repository
    // the host may work in, or to one of the folders' own (a walk up from a place can reach a
    // repository that encloses the storage roots).
    std::vector<std::string> folder_repos;
    std::vector<std::string> folder_keys;
    // Set for folders only: a place that leads nowhere does not make the answer "not_git".
    bool led_nowhere = false;
    for (auto const& folder : folders)
        if (resolve_change_folder(folder, folder_repos, folder_keys, run) == FolderLeads::Nowhere) led_nowhere = true;
    auto const place_counts = [&](std::string const& repo) {
        // Without a filter every repository is accepted.
        return !options.counts || options.counts(repo) || holds_repo(folder_repos, repo);
    };
    // Places beyond the first kChangePlaces are ignored, which bounds the git work they cause.
    for (std::size_t i = 0; i < places.size() && i < kChangePlaces; ++i)
        resolve_change_folder(places[i], repos, key_list, run, place_counts);
    // The places' repositories and keys come first in the lists, then the folders'.
    for (auto& repo : folder_repos)
        if (!holds_repo(repos, repo)) repos.push_back(std::move(repo));
    add_keys(key_list, std::move(folder_keys));

    if (repos.empty() && folders.empty()) return answer_of("no_folder");
    std::string folder_text;
    // The text names the first folder that exists, else the first one given. With no folders at
    // all, the return above guarantees that repos has a front.
    auto const existing = std::ranges::find_if(folders, [](auto const& f) { return platform::is_folder(f); });
    if (existing != folders.end()) folder_text = existing->string();
    else if (!folders.empty()) folder_text = folders.front().string();
    else folder_text = repos.front();
    // If every folder led to a repository without commits, the searches below have nothing to
    // visit and the answer is "none".
    if (repos.empty() && led_nowhere) return answer_of("not_git", folder_text);

    // An error becomes a final "failed" answer, while an empty result lets the loops go on.
    auto const answered = [](ChangesFound const& result) -> std::optional<json::Value> {
        if (!result) return failed_answer(result.error().text);
        if (!*result) return std::nullopt;
        json::Value out = answer_of("ok");
        out["changes"] = changes_record_json(**result);
        return out;
    };
    // Keys are the outer loop, so an earlier key found in any repository beats a later one. Keys
    // K1, K2 and repositories A, B are tried as K1 in A, K1 in B, K2 in A, K2 in B.
    for (auto const& key : key_list)
        for (auto const& repo : repos)
            if (auto answer = answered(compute_changes(repo, key, run))) return std::move(*answer);
    // Only the caller's keys are used here, not those derived from branch or folder names.
    for (auto const& key : keys)
        for (auto const& repo : repos)
            if (auto answer = answered(list_commits(repo, key, run))) return std::move(*answer);
    // Once time has run out, an empty search is no proof that there are no changes, so it counts
    // as a failure.
    if (Clock::now() >= *run.deadline)
        return failed_answer(changes_budget_text(run));
    return answer_of("none", folder_text);
}

}  // namespace palvenor::agent
