/*
 * Carries a warm lane from one task to the next, or takes it down. next_warm_task tells the
 * workspace of the task while the worktree is inspected, then checks out the branch, prepares the
 * replay, sets the mode and fills an OpenedSession. If the telling or the checkout fails, the lane
 * leaves the table and goes to retire_warm_lane, which idle lanes reach too. The coroutines run
 * their git work on the agent's pool with copied arguments, because it blocks.
 * lane_worktree_for_task serves a task's first session and blocks its caller.
 */
#include "helper/agent-host/src/setup/lanes/warm.h"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/lane/land_script.h"
#include "helper/agent-host/src/lane/landed.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/probe/cache.h"
#include "helper/agent-host/src/setup/task/prompt.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "helper/agent-host/src/setup/task/session.h"
#include "platform/text.h"

namespace palvenor::agent {

std::string_view lane_place_kind(Lane const& lane) { return lane.no_worktree ? "folder" : "worktree"; }

namespace {

json::Value mode_list_json(std::vector<json::Value> const& modes) {
    // Starts as an array so that a lane without modes gives [] and not null.
    json::Value out = json::Value::array();
    for (auto const& m : modes) out.push_back(m);
    return out;
}

// What the workspace was told of the next task, and what came back.
struct Told {
    // False when the agent no longer holds the lane's session; next_warm_task then leaves `asked`
    // unused even if it succeeded.
    bool held = false;
    std::expected<json::Value, PbError> asked;
    std::optional<bool> keep_branches;  // the workspace's setting; none when unread
};

// Tells the workspace of the lane's next task: the session is looked up and the lane's folder probed
// for the preamble, which goes out while a worktree lane's branch setting is read.
Task<Told> tell_next_task(HostState& host, Lane const& lane, SessionSnapshot const& snapshot,
                          std::string const& language, json::Value const& runtime) {
    Told told;
    told.held = co_await host.agent->holds_session(lane.session_id);
    std::optional<json::Value> probe;
    // A lane whose session is gone will not take the task, so its folder is not probed; the
    // preamble still goes out, without a probe.
    if (told.held) probe = co_await probe_cached(lane.folder, std::string(lane_place_kind(lane)));
    auto preamble = build_session_preamble(snapshot, language, std::move(probe), runtime);
    // A folder lane has no branch to switch, so the branch setting is not read and `keep_branches`
    // stays none.
    if (lane.no_worktree) {
        told.asked = co_await fetch_preamble(*host.records, std::move(preamble));
        co_return told;
    }
    using namespace asio::experimental::awaitable_operators;
    // Both requests run at once, and the co_await resumes when both are done.
    auto [asked, keep] = co_await (fetch_preamble(*host.records, std::move(preamble)) && read_agent_settings(*host.records));
    told.asked = std::move(asked);
    told.keep_branches = keep;
    co_return told;
}

// The lane's worktree as the branch switch will find it, read while the workspace is told.
Task<std::optional<LaneWorktreeLook>> look_at_lane(HostState& host, Lane const& lane) {
    if (lane.no_worktree) co_return std::nullopt;
    auto work = [folder = lane.folder, limits = host.limits.git] { return look_at_lane_worktree(folder, limits); };
    try {
        co_return co_await run_blocking(host.agent->pool, std::move(work));
    } catch (std::exception const&) {
        co_return std::nullopt;  // the switch looks again
    }
}

// The checkout of the task's branch in the lane's worktree: the worktree's JSON, or the failure.
Task<std::expected<json::Value, Error>> place_next_task(HostState& host, Lane const& lane,
                                                        std::optional<LaneWorktreeLook> look,
                                                        json::Value const& answer, std::optional<bool> keep) {
    auto const& task = json::member_or_null(answer, "task");
    // An unread setting counts as keep: none and true both give Yes, and only an explicit false
    // lets branches go.
    auto const keep_branches = keep.value_or(true) ? KeepBranches::Yes : KeepBranches::No;
    // Starts as a failure, so only a finished checkout can count as a placement.
    std::expected<WorktreeInfo, Error> placed = fail("the branch checkout did not finish");
    auto work = [look = std::move(look), folder = lane.folder, key = json::string_or_empty(task, "key"),
                 branch = json::string_or_empty(task, "branch"), previous = lane.branch, keep_branches,
                 limits = host.limits.git] {
        // Without an earlier look, because it threw, the overload that takes the folder is used.
        auto done = look ? checkout_task_branch(*look, key, branch, previous, keep_branches, limits)
                         : checkout_task_branch(folder, key, branch, previous, keep_branches, limits);
        if (!done) return std::expected<WorktreeInfo, Error>(std::unexpected(done.error()));
        return std::expected<WorktreeInfo, Error>(std::move(*done));
    };
    try {
        placed = co_await run_blocking(host.agent->pool, std::move(work));
    } catch (std::exception const& e) {
        placed = fail(e.what());
    }
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return worktree_info_json(*placed);
}

}  // namespace

Task<std::optional<OpenedSession>> next_warm_task(HostState& host, Lane lane, SessionSnapshot snapshot,
                                                  std::string language, json::Value runtime, Replay replay,
                                                  std::string model, std::string ceiling) {
    auto& agent = *host.agent;
    // Set before the preamble is built from the snapshot, so that the workspace is told this is a
    // lane's next task and not a first session.
    snapshot.place_kind = "lane_next";
    using namespace asio::experimental::awaitable_operators;
    // The two halves share references to this coroutine's parameters, which stay alive because
    // both are awaited here.
    auto [told, look] = co_await (tell_next_task(host, lane, snapshot, language, runtime) && look_at_lane(host, lane));
    std::optional<json::Value> answer;
    if (!told.asked)
        host_log(fmt::format("agent host: a warm lane's next task could not be told: {}", pb_error_text(told.asked.error())));
    else if (told.held)
        answer = std::move(*told.asked);

    std::expected<json::Value, Error> placement = fail("no preamble");
    if (answer) {
        // A folder lane needs no checkout. The null value still counts as a successful placement,
        // and it later becomes the task's null `worktree`.
        if (lane.no_worktree) placement = json::Value();
        else placement = co_await place_next_task(host, lane, std::move(look), *answer, told.keep_branches);
    }
    if (!placement) {
        host_log(fmt::format(
            "agent host: a warm lane could not take its next task ({}); it retires and the task opens its own session",
            placement.error().text));
        // Retires the lane only if this call took it out of the table, so a lane already removed
        // elsewhere is not retired a second time.
        if (auto removed = lane_remove(host.lanes, lane.key)) co_await retire_warm_lane(host, std::move(*removed));
        co_return std::nullopt;
    }
    auto const& worktree = *placement;
    auto const* branch = json::member(worktree, "branch");
    // The table must learn the new branch: the landed check in settle.cpp and the `previous`
    // argument of the next checkout both use the lane's branch.
    if (branch && branch->is_string()) lane_set_branch(host.lanes, lane.key, branch->get<std::string>());

    auto const replay_text = co_await replay_thread(*host.records, std::move(replay), std::move(model));

    // The mode is chosen anew for each task, since the session may still be in the mode of the
    // task before. The level is first held within the owner's ceiling, then mapped to one of the
    // modes this lane offers.
    auto const level = task_level_within_ceiling(snapshot.kickoff_level, snapshot.permission_level, lane.brand, ceiling);
    auto const mode = policy_mode(lane.brand, level, mode_list_json(lane.modes)).mode;
    std::string applied;
    if (!mode.empty()) {
        auto done = co_await switch_session_mode(agent, lane.session_id, mode);
        // A failed switch does not end the lane. `applied` stays empty, so `current_mode` is empty
        // too and take_opened falls back to `lane.mode`.
        if (done) applied = mode;
    }

    OpenedSession task;
    task.session_id = lane.session_id;
    task.brand = lane.brand;
    task.model = lane.model;
    task.effort = lane.effort;
    task.cwd = text::decode_utf8_lossy(lane.folder.string());
    task.cwd_kind = std::string(lane_place_kind(lane));
    task.modes = lane.modes;
    task.fallback_mode = lane.mode;
    task.current_mode = applied;
    // `answer` is set here: without one, `placement` would still be an error and the function
    // would have returned.
    task.preamble = first_prompt(*answer, worktree, "", replay_text);
    task.task_key = json::string_or_empty(json::member_or_null(*answer, "task"), "key");
    task.worktree = worktree;
    if (branch && branch->is_string()) task.branch = branch->get<std::string>();
    // The session may have run up costs on earlier tasks. This baseline becomes the record's
    // `last_cost`, the value that settle_task_lane passes on when the task ends.
    task.last_cost = lane.cost_baseline;
    co_return task;
}

Task<void> retire_warm_lane(HostState& host, Lane lane) {
    host_log(fmt::format("agent host: a warm lane retires after {} task(s)", lane.tasks_done));
    auto& agent = *host.agent;
    // The session is let go before the worktree is cleaned, so that it is not still open in a
    // folder being removed.
    co_await set_session_held(agent, lane.session_id, false);
    co_await drop_agent_session(agent, lane.session_id);
    // The folder of such a lane is not a worktree of its own, so there is nothing to remove.
    if (lane.no_worktree) co_return;
    std::optional<bool> keep;
    if (host.records) keep = co_await read_agent_settings(*host.records);
    // With no records client, or a setting that could not be read, `keep` is none and the branches
    // are kept.
    auto const keep_branches = keep.value_or(true) ? KeepBranches::Yes : KeepBranches::No;
    auto work = [folder = lane.folder, keep_branches, limits = host.limits.git] {
        return clean_landed(folder, keep_branches, limits);
    };
    try {
        co_await run_blocking(agent.pool, std::move(work));
    } catch (...) {
        // a failed clean-up leaves the worktree where it is
    }
}

Task<void> retire_idle_lanes(HostState& host, Clock::duration idle) {
    co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends
    // Lanes are retired one by one, so a slow close or clean-up delays the ones after it.
    for (auto& lane : take_idle_lanes(host.lanes, idle)) co_await retire_warm_lane(host, std::move(lane));
}

std::expected<WorktreeInfo, Error> lane_worktree_for_task(std::filesystem::path const& repo, std::string_view task_key,
                                                          std::string_view branch, std::string_view lane,
                                                          GitLimits const& limits) {
    auto const script = land_script_text();
    // The fallback for each way the lane can fail: no lane named, a worktree that will not open,
    // or a branch that will not check out.
    auto const own = [&] { return recreate_lane_worktree(repo, task_key, branch, script, limits); };
    if (lane.empty()) return own();
    auto opened = open_lane_worktree(repo, lane, script, limits);
    if (!opened) {
        host_log(fmt::format("agent host: the warm lane's worktree would not open ({}); the task works in its own",
                             opened.error().text));
        return own();
    }
    // No previous branch is passed, and branches are kept because this function is not given the
    // workspace's setting.
    auto placed = checkout_task_branch(opened->path, task_key, branch, "", KeepBranches::Yes, limits);
    if (placed) return placed;
    host_log(fmt::format("agent host: the warm lane's worktree could not take the task ({}); it works in its own",
                         placed.error().text));
    // Only a worktree that this call created is cleaned up; one that was there before may belong
    // to a lane in use. The result is ignored because the task gets its own worktree either way.
    if (opened->created) (void)clean_landed(opened->path, KeepBranches::Yes, limits);
    return own();
}

}  // namespace palvenor::agent
