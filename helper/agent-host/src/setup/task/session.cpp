/*
 * Checks run in rising order of cost: the ids, the stored credential and the tools probe come
 * first, so a session that cannot work fails before a folder is resolved or a worktree is made.
 * Folder and git work blocks, so it goes to the agent's pool while the coroutine waits. The folder
 * that comes out of it, resolved or worktree, is handed to new_session together with the probed
 * address and credential. How the folder was chosen is then written into the session's answer for
 * the caller.
 */
#include "helper/agent-host/src/setup/task/session.h"

#include <fmt/format.h>


#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/agent/reap.h"
#include "helper/agent-host/src/lane/landed.h"
#include "helper/agent-host/src/pb/http.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/setup/lanes/warm.h"
#include "helper/agent-host/src/setup/task/credential.h"
#include "helper/agent-host/src/setup/task/folder.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "helper/agent-host/src/turn/failure.h"
#include "platform/text.h"

namespace palvenor::agent {

json::Value worktree_info_json(WorktreeInfo const& info) {
    json::Value out = json::Value::object();
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so this text can
    // differ from the real path.
    out["path"] = text::decode_utf8_lossy(info.path.string());
    out["branch"] = info.branch;
    out["base"] = info.base;
    out["main"] = text::decode_utf8_lossy(info.main.string());
    out["created"] = info.created;
    return out;
}

std::string tools_address(std::string_view workspace) {
    while (workspace.ends_with('/')) workspace.remove_suffix(1);
    return std::string(workspace) + "/mcp";
}

namespace {

// Judged by the wording of the error, in any letter case. The result only picks the text of the
// reported failure; a time-out is retried like any other failed send.
bool reads_as_time_out(std::string const& detail) {
    auto const lower = text::ascii_lower(detail);
    return lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos;
}

}  // namespace

// Proves that something answers at the address, not that the credential is accepted: a 401 or 404
// ends the probe with success just as a 200 does.
Task<std::expected<void, Error>> probe_tools_endpoint(std::string address, std::string credential,
                                                      TaskSetupLimits const& limits) {
    HttpSettings settings;
    settings.exchange_limit = limits.tools_probe;
    // A redirect is an answer in itself and counts as reachable, so the request with its bearer
    // credential is not sent on to another address.
    settings.follow_redirects = false;
    auto client = HttpClient::build(settings);
    // A client that cannot be built is no sign of the workspace's state, so its error passes on as
    // it is, without retries and without the ToolsUnreachable kind.
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Stays as it is when the limit allows no attempt at all, so the final error still has a
    // reason.
    std::string last = "no connection";
    for (int attempt = 0; attempt < limits.tools_probe_attempts; ++attempt) {
        // The pause comes before a retry, never after the last failure: three attempts cost at
        // most three exchanges and two pauses.
        if (attempt > 0) co_await sleep_for(limits.tools_probe_pause);
        // Built anew on each pass because send takes the request by move.
        HttpRequest request;
        request.method = "POST";
        request.url = address;
        request.headers = {{"Authorization", "Bearer " + credential},
                           {"Accept", "application/json, text/event-stream"},
                           {"Content-Type", "application/json"}};
        request.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                       R"("capabilities":{},"clientInfo":{"name":"palvenor-agent-host","version":"0.1.0"}}})";
        auto answer = co_await (*client)->send(std::move(request));
        if (!answer) {
            last = reads_as_time_out(answer.error().detail) ? "no answer in time" : "no connection";
            continue;
        }
        auto const status = answer->status();
        // Only the latest failure is kept: a 503 followed by a time-out reports "no answer in
        // time", while a 503 followed by a 200 succeeds.
        if (status < 500 || status > 599) co_return std::expected<void, Error>{};
        last = fmt::format("the workspace answered {}", status);
    }
    co_return fail(TaskSessionFailure::ToolsUnreachable, fmt::format("palvenor tools unreachable: {}", last));
}

namespace {

using Folders = std::vector<std::filesystem::path>;

struct WorktreeStep {
    // Starts as an error, so a step that was never filled in cannot pass for a placed worktree.
    std::expected<WorktreeInfo, Error> placed = std::unexpected(Error{});
    Folders removed;
};

// Blocking: the task into its worktree and, when the workspace's choice on branches is known, the
// repository's landed work cleared away.
WorktreeStep place_in_worktree(std::filesystem::path const& repo, std::pair<std::string, std::string> const& branch,
                               std::string const& lane, Folders all, Folders busy, std::optional<bool> keep,
                               GitLimits const& limits) {
    WorktreeStep step;
    auto placed = lane_worktree_for_task(repo, branch.first, branch.second, lane, limits);
    if (!placed) {
        step.placed = std::unexpected(placed.error());
        return step;
    }
    // Without a known choice on branches nothing is swept, since the sweep must be told whether to
    // keep them. It runs only after the placement succeeded, so a failed step removes nothing.
    if (keep) {
        // No session is open in the new worktree yet, so neither list can name it; adding it to
        // both shows the sweep that it is in use.
        all.push_back(placed->path);
        busy.push_back(placed->path);
        for (auto const& path : sweep_landed_worktrees(repo, all, busy, *keep ? KeepBranches::Yes : KeepBranches::No, limits))
            step.removed.emplace_back(path);
    }
    step.placed = std::move(*placed);
    return step;
}

}  // namespace

Task<std::expected<json::Value, Error>> prepare_task_session(HostState& host, TaskSessionRequest request) {
    if (!valid_record_id(request.agent_id)) co_return fail("invalid agent id");
    if (!request.board_id.empty() && !valid_record_id(request.board_id))
        co_return fail("invalid board id");
    auto& services = *host.context;
    // One copy of the settings serves the address, the credential lookup and the folder, so all
    // three speak of the same workspace.
    auto const settings = services.host_settings();
    auto const address = tools_address(settings.workspace);
    auto credential = services.agent_token(settings.workspace, request.agent_id);
    if (!credential)
        co_return fail("no credential for this agent on this computer - provision it first");
    auto reachable = co_await probe_tools_endpoint(address, *credential, host.limits);
    if (!reachable) co_return std::unexpected(std::move(reachable.error()));

    auto const roots = co_await roots_fetch(*host.records, services, request.folder);
    auto& agent = *host.agent;
    TaskFolder resolved;
    {
        // The work owns copies of what it reads, as it runs on a pool thread.
        auto work = [settings, roots, repo = request.repo, folder = request.folder, limits = host.limits.git] {
            return resolve_task_folder(settings, roots, repo, folder, limits);
        };
        try {
            resolved = co_await run_blocking(agent.pool, std::move(work));
        } catch (std::exception const& e) {
            co_return fail(fmt::format("cwd resolution failed: {}", e.what()));
        }
    }
    // Must be read before the branch is dropped below: a task kept in its folder gets no worktree
    // but still opens with the "task" tools.
    std::string const scope = request.task_branch ? "task" : "board";
    if (request.in_folder) request.task_branch.reset();

    std::optional<std::filesystem::path> folder = resolved.folder;
    std::string kind(folder_kind_name(resolved.kind));
    json::Value worktree;
    std::string worktree_error;
    if (folder && request.task_branch) {
        // Both lists are gathered here because they are awaited, which the blocking work on the
        // pool cannot do.
        auto all = co_await list_sessions(agent);
        auto busy = co_await busy_session_folders(agent);
        auto const keep = host.records ? co_await read_agent_settings(*host.records) : std::optional<bool>();
        WorktreeStep step;
        {
            auto work = [repo = *folder, branch = *request.task_branch, lane = request.lane_id, all = std::move(all),
                         busy = std::move(busy), keep, limits = host.limits.git] {
                return place_in_worktree(repo, branch, lane, all, busy, keep, limits);
            };
            try {
                step = co_await run_blocking(agent.pool, std::move(work));
            } catch (std::exception const& e) {
                co_return fail(fmt::format("worktree setup failed: {}", e.what()));
            }
        }
        // Sessions of removed folders are gone before the new one opens, while the reaping runs
        // detached so that the opening does not wait for it.
        if (!step.removed.empty()) {
            // The sessions leave the table under its lock and are closed after it is released.
            co_await forget_sessions_under(agent, step.removed);
            start_detached(co_await asio::this_coro::executor, "compose stack reaping", reap_compose_stacks(step.removed));
        }
        if (step.placed) {
            folder = step.placed->path;
            kind = "worktree";
            worktree = worktree_info_json(*step.placed);
        } else {
            // A refused placement does not end the setup: folder and kind keep their resolved
            // values, the session opens there, and the reason travels in the answer. Only an
            // exception above is fatal.
            worktree_error = std::move(step.placed.error().text);
        }
    }

    NewSessionOptions options;
    options.folder = folder;
    options.spec = request.spec;
    options.tools_url = address;
    // The last use of the credential; the probe was given a copy so that it is still whole here.
    options.session_token = std::move(*credential);
    options.tools_kind = scope;
    options.session_label = request.session_key;
    auto answer = co_await new_session(agent, std::move(options));
    if (!answer) {
        // The agent's own words are all that tell that its tool is signed out.
        if (signin_state_from_error(answer.error().text) == std::optional<std::string>("signed_out"))
            co_return std::unexpected(with_kind(std::move(answer.error()), TaskSessionFailure::SignedOut));
        co_return std::unexpected(std::move(answer.error()));
    }
    (*answer)["cwd_kind"] = kind;
    // At most one of the two keys is written, and neither when no worktree was asked for or no
    // folder was resolved.
    if (!worktree.is_null()) (*answer)["worktree"] = std::move(worktree);
    else if (!worktree_error.empty()) (*answer)["worktree_error"] = std::move(worktree_error);
    co_return std::move(*answer);
}

}  // namespace palvenor::agent
