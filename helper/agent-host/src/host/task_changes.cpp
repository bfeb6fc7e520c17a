/*
 * Turns one change request into one posted answer. The coroutine does the awaiting: it gathers
 * folders from the held chats and the relay, then the roots that the request's places are checked
 * against, all into one `ChangesWork`. That bundle goes to a blocking step, which filters the
 * places and calls the `ChangeAnswers` in use. An exception there becomes an answer with status
 * "failed", so it is posted like any other result.
 */
#include "helper/agent-host/src/host/task_changes.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/changes/answer.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/session/record.h"
#include "platform/files.h"

namespace palvenor::agent {
namespace {

class TaskChangeAnswers final : public ChangeAnswers {
public:
    json::Value change_request_answer(std::vector<std::filesystem::path> const& folders,
                                      std::vector<std::string> const& keys, std::vector<std::string> const& places,
                                      std::function<bool(std::filesystem::path const&)> const& counts) override {
        return task_changes(folders, keys, places, TaskChangesOptions{.run = {}, .counts = counts});
    }
};

// A missing or non-array member gives an empty list, and items that are not strings are dropped:
// ["a", 7, "b"] gives "a" and "b".
std::vector<std::string> request_texts(json::Value const& request, std::string_view key) {
    std::vector<std::string> out;
    auto const& list = json::member_or_null(request, key);
    if (!list.is_array()) return out;
    for (auto const& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Compares with `same_folder`, not by path text; the first spelling added stays and the order is
// kept.
void add_folder(std::vector<std::filesystem::path>& folders, std::filesystem::path folder) {
    if (std::ranges::none_of(folders, [&](auto const& f) { return platform::same_folder(f, folder); }))
        folders.push_back(std::move(folder));
}

// What the blocking job reads; it lives in the push's frame while the job runs.
struct ChangesWork {
    std::vector<std::filesystem::path> folders;
    std::vector<std::string> keys;
    std::vector<std::string> places;
    // Both root lists stay empty unless the request names places, since they serve only to check
    // those.
    std::vector<paths::RootEntry> roots;
    std::vector<std::filesystem::path> clone_roots;
    std::shared_ptr<ChangeAnswers> changes;
};

// Keeps the places that lie inside a candidate folder, a storage root or a clone root, then computes
// the answer. Blocking.
json::Value answer_changes(ChangesWork const& work) {
    try {
        std::vector<std::string> places;
        for (auto const& place : work.places) {
            std::filesystem::path const path(place);
            // A relative place would depend on the process's working directory, so it is dropped.
            if (!path.is_absolute()) continue;
            bool inside = folder_counts(path, work.roots, work.clone_roots);
            // Reached only when no root holds the place; the empty root lists let each candidate
            // folder decide alone, and the first match ends the loop.
            for (auto it = work.folders.begin(); !inside && it != work.folders.end(); ++it)
                inside = folder_counts(path, {}, {}, *it);
            if (inside) places.push_back(place);
        }
        // Tests against the roots only, not the candidate folders. It refers to `work`, so it must
        // not be kept beyond the call below.
        auto const counts = [&work](std::filesystem::path const& folder) {
            return folder_counts(folder, work.roots, work.clone_roots);
        };
        return work.changes->change_request_answer(work.folders, work.keys, places, counts);
    } catch (std::exception const& e) {
        json::Value failed = json::Value::object();
        failed["status"] = "failed";
        failed["message"] = e.what();
        return failed;
    } catch (...) {
        json::Value failed = json::Value::object();
        failed["status"] = "failed";
        failed["message"] = "the changes could not be computed";
        return failed;
    }
}

}  // namespace

std::shared_ptr<ChangeAnswers> task_change_answers() { return std::make_shared<TaskChangeAnswers>(); }

Task<void> push_task_changes(HostHandlePtr host, json::Value request) {
    co_await pass_through_executor();
    auto& relay = *host->relay;
    std::string const id(json::text_or_empty(request, "id"));
    std::string const card(json::text_or_empty(request, "card"));
    ChangesWork work;
    work.keys = request_texts(request, "keys");
    work.places = request_texts(request, "places");
    work.changes = host->task_parts.changes ? host->task_parts.changes : task_change_answers();

    for (auto const& chat : co_await held_chats(host->held)) {
        auto const binding = chat->card_binding();
        // A chat without a binding compares as an empty card id, so it matches a request whose
        // card is empty.
        if ((binding ? binding->card_id : std::string()) != card || !chat->session) continue;
        auto const snapshot = session_snapshot(*chat->session);
        if (!snapshot.cwd.empty() && snapshot.cwd_kind != "scratch") add_folder(work.folders, snapshot.cwd);
    }
    // Without jobs the folder cannot be resolved nor an answer posted, so the request ends here
    // unanswered.
    if (!relay.jobs) co_return;
    auto const tags = claimant_tags(relay.device, relay.jobs->own_helper_id());
    auto proposed = pick_folder_path(json::member_or_null(request, "folders"), tags);
    std::string board(json::text_or_empty(request, "board"));
    auto folder = co_await relay.jobs->task_folder(std::move(board), std::move(proposed));
    // Added after the chats' folders, so it is left out when a chat already works there.
    if (folder) add_folder(work.folders, std::move(*folder));

    auto const state = host->host_state;
    if (!work.places.empty() && state && state->context) {
        work.clone_roots = state->context->host_settings().clone_roots;
        if (state->records) work.roots = co_await fetch_storage_roots(*state->records, *state->context);
    }
    json::Value answer;
    if (state && state->agent) {
        // The move empties `work`; nothing after this may read it.
        auto compute = [work = std::move(work)] { return answer_changes(work); };
        answer = co_await run_blocking(state->agent->pool, std::move(compute));
    } else {
        // With no agent there is no pool, so the computation blocks the thread running this
        // coroutine.
        answer = answer_changes(work);
    }
    auto posted = co_await relay.jobs->answer_change(id, std::move(answer));
    if (!posted)
        host_log(fmt::format("agent host: a task's changes did not reach the server: {}", pb_error_text(posted.error())));
}

void spawn_task_changes(HostHandlePtr host, json::Value request) {
    // Taken before the call because `host` is moved within its arguments, whose evaluation order
    // is not fixed.
    auto ex = host->executor;
    start_detached(ex, "task changes push", push_task_changes(std::move(host), std::move(request)));
}

}  // namespace palvenor::agent
