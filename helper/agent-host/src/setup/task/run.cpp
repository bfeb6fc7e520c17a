/*
 * Takes a task from its session snapshot to an opened agent session. setup_task_run settles agent,
 * brand, token, board membership, model and folder, then hands the task to a warm lane, or else
 * opens a new session with its preamble and mode and may keep that as a lane. A failing step ends
 * the run with a code and a message, which setup_failure_error and setup_failure_of carry through
 * the Error that TaskRunOpener returns. HostState links the runs: it holds the lanes, the brands'
 * known models and the agent and board pairs already joined.
 */
#include "helper/agent-host/src/setup/task/run.h"

#include <fmt/format.h>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/chat/thread/items.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/probe/cache.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/setup/lanes/settle.h"
#include "helper/agent-host/src/setup/lanes/warm.h"
#include "helper/agent-host/src/setup/task/credential.h"
#include "helper/agent-host/src/setup/task/folder.h"
#include "helper/agent-host/src/setup/task/prompt.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "helper/agent-host/src/setup/task/session.h"
#include "platform/text.h"

namespace palvenor::agent {

// build_session_preamble passes this object on as it is, so these cuts are what bounds its texts.
json::Value runtime_record(std::string_view brand, std::string_view model, std::string_view effort,
                           std::string_view computer) {
    json::Value out = json::Value::object();
    out["brand"] = std::string(text::cut_scalars(brand, 40));
    out["model"] = std::string(text::cut_scalars(model, 120));
    out["effort"] = std::string(text::cut_scalars(effort, 40));
    out["computer"] = std::string(text::cut_scalars(computer, 120));
    return out;
}

// A chosen model wins without a check against the offer. Otherwise an empty result means that no
// other model needs naming: with a and b offered, current b gives "", current c gives "a", and an
// empty offer gives "".
std::string parse_available_models(std::string const& chosen, json::Value const& models) {
    if (!chosen.empty()) return chosen;
    auto const offered = model_ids(json::member_or_null(models, "availableModels"));
    if (offered.empty()) return {};
    json::Value current_list = json::Value::array();
    // The current id goes through model_ids in a list of one, so it is read the same way as the
    // offered ids it is compared with.
    current_list.push_back(json::Value{{"modelId", json::member_or_null(models, "currentModelId")}});
    auto const current = model_ids(current_list);
    // Without a readable current model, the first offered one is named.
    if (current.empty()) return offered.front();
    if (std::find(offered.begin(), offered.end(), current.front()) != offered.end()) return {};
    return offered.front();
}

namespace {

using Failure = std::unexpected<SetupFailure>;

// Returns the unexpected side alone, which converts to the result type of any step here, whatever
// its value type.
Failure setup_fail(std::string_view code, std::string message) { return Failure(setup_event(code, std::move(message))); }

bool brand_linked(LinkedTools const& linked, std::string_view brand) {
    if (brand == "codex") return linked.codex;
    if (brand == "antigravity") return linked.antigravity;
    if (brand == "cursor") return linked.cursor;
    if (brand == "grok") return linked.grok;
    // Answers for "claude" and for any name not matched above.
    return linked.claude;
}

bool listed(std::vector<std::string> const& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Models that an earlier session offered, stored by session_offer, come before the built-in brands
// table, which serves until a session has offered some.
std::vector<std::string> known_models(HostState const& host, std::string const& brand) {
    auto models = host_brand_models(host, brand);
    if (!models.empty()) return models;
    std::vector<std::string> out;
    auto const& table = json::member_or_null(brands_table(), "models");
    auto const& list = json::member_or_null(table, brand);
    if (list.is_array())
        for (auto const& m : list)
            if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
}

json::Value as_list(std::vector<json::Value> const& items) {
    json::Value out = json::Value::array();
    for (auto const& i : items) out.push_back(i);
    return out;
}

// The lane's waiting: taken, or no lane, within the limit; none when it stayed busy.
Task<std::optional<LaneTake>> take_lane(HostState& host, std::string const& key, std::string const& card) {
    auto const first = Clock::now();
    for (;;) {
        // The lane is asked before the clock is checked, so even a zero limit gets one attempt.
        // The last sleep may carry the wait past the limit by about one poll interval.
        auto take = lane_take_task(host.lanes, key, card);
        if (take.outcome != LaneTakeOutcome::Busy) co_return take;
        if (Clock::now() - first >= host.limits.lane_wait) co_return std::nullopt;
        co_await sleep_for(host.limits.lane_poll);
    }
}

// The mode the session opens in: the desired mode when the brand stayed and the agent offers it (one
// above the owner's ceiling gives way to the ceiling's mode); else the mode of the permission level,
// lowered to the ceiling.
std::string task_mode(SessionSnapshot const& snapshot, std::string const& brand, std::vector<json::Value> const& modes,
                      std::string const& ceiling) {
    // Worked out from both the kickoff and the permission level, but used only when the desired
    // mode does not settle the matter.
    auto const level = task_level_within_ceiling(snapshot.kickoff_level, snapshot.permission_level, brand, ceiling);
    auto const& desired = snapshot.desired_mode;
    // A desired mode belongs to the brand it was picked for, so it is ignored once task_brand has
    // moved to another one.
    if (brand == snapshot.brand && !desired.empty()) {
        bool const offered = std::any_of(modes.begin(), modes.end(), [&](json::Value const& m) {
            return json::text_or_empty(m, "id") == desired;
        });
        // A mode the agent does not offer falls through to the permission level.
        if (offered) {
            auto const held = within_permission_ceiling(desired, brand, ceiling);
            if (!held.lowered) return desired;
            // Above the ceiling, the desired mode gives way to the ceiling's own mode.
            return policy_mode(brand, held.text, as_list(modes)).mode;
        }
    }
    return policy_mode(brand, level, as_list(modes)).mode;
}

// The snapshot's agent among the user's agents.
std::expected<json::Value, SetupFailure> snapshot_agent(std::vector<json::Value> agents, std::string const& agent_id) {
    // The list comes from agents_with_token_flags, so the record found carries "has_token" besides
    // its own fields.
    auto record = find_by_id(std::move(agents), agent_id);
    if (!record) return setup_fail("setup", "this agent is not one of yours");
    return std::move(*record);
}

// The brand: the snapshot's when the agent enables it, else the agent's own or its first enabled one
// (without enabled brands the snapshot's, "claude" when it names none); one not linked here gives way
// to the first enabled brand that is.
std::expected<std::string, SetupFailure> task_brand(json::Value const& record, SessionSnapshot const& snapshot,
                                                    LinkedTools const& linked) {
    auto const enabled = agent_acp_brands(record);
    std::string brand;
    if (!enabled.empty()) {
        // With codex and grok enabled and a snapshot naming claude, the agent's own brand from
        // resolve_brand is taken, or codex when that comes out empty.
        if (listed(enabled, snapshot.brand)) brand = snapshot.brand;
        else if (auto resolved = resolve_brand(record, ""); !resolved.empty()) brand = resolved;
        else brand = enabled.front();
    } else {
        // With nothing enabled there is no substitute either: if this brand is not linked, the
        // search below runs over an empty list and the task fails as "unlinked".
        brand = snapshot.brand.empty() ? std::string("claude") : snapshot.brand;
    }
    if (!brand_linked(linked, brand)) {
        auto const other = std::find_if(enabled.begin(), enabled.end(),
                                        [&](std::string const& b) { return brand_linked(linked, b); });
        // The message names the brand first chosen, not the enabled ones tried in its place.
        if (other == enabled.end()) return setup_fail("unlinked", fmt::format("{} is not linked on this computer", brand));
        brand = *other;
    }
    return brand;
}

// The agent added to the task's board, once per agent and board.
Task<std::expected<void, SetupFailure>> add_agent_to_board(HostState& host, SessionSnapshot const& snapshot) {
    // A session without a board has nothing to join, which counts as success.
    if (snapshot.board_id.empty()) co_return std::expected<void, SetupFailure>{};
    auto const key = snapshot.agent_id + ":" + snapshot.board_id;
    if (host_knows(host, key)) co_return std::expected<void, SetupFailure>{};
    // Checked before anything is sent, as the board id becomes part of the request path.
    if (!valid_record_id(snapshot.agent_id) || !valid_record_id(snapshot.board_id)) co_return setup_fail("setup", "invalid id");
    json::Value body = json::Value::object();
    body["agent_user_id"] = snapshot.agent_id;
    auto added = co_await pb_request(*host.records, Method::Post, fmt::format("/v1/boards/{}/agents", snapshot.board_id),
                                     std::move(body));
    if (!added) {
        auto message = added.error().message;
        co_return setup_fail("setup", message.empty() ? std::string("could not add the agent to the board") : message);
    }
    // Remembered only after success, so a failed attempt is made again by the next run.
    host_remember(host, key);
    co_return std::expected<void, SetupFailure>{};
}

// The model: the one asked for when the brand knows it, else the brand's first known one.
std::string task_model(HostState const& host, std::string const& brand, std::string const& asked_model) {
    auto const models = known_models(host, brand);
    // An asked model the brand does not know is replaced without an error.
    if (!asked_model.empty() && listed(models, asked_model)) return asked_model;
    if (!models.empty()) return models.front();
    // An empty model means that neither an earlier session nor the brands table names one.
    return {};
}

// The task's working folder, worked out on the blocking pool; none (a scratch folder) when that fails.
Task<TaskFolder> task_working_folder(HostState& host, HelperServices& services, SessionSnapshot const& snapshot) {
    // Fetched here because this is an awaited request, while the work below is a plain function
    // that blocks on files and git.
    auto const roots = co_await roots_fetch(*host.records, services, snapshot.chosen_folder);
    TaskFolder resolved;
    // The closure owns a copy of all it reads, so the pool thread touches neither the host state
    // nor the snapshot.
    auto work = [settings = services.host_settings(), roots, remote = snapshot.repo_remote,
                 chosen = snapshot.chosen_folder, limits = host.limits.git] {
        return resolve_task_folder(settings, roots, remote, chosen, limits);
    };
    try {
        resolved = co_await run_blocking(host.agent->pool, std::move(work));
    } catch (...) {
        resolved = TaskFolder{};  // no folder: the session works in a scratch folder
    }
    co_return resolved;
}

// What the task is set up with once brand, model and folder are chosen.
struct TaskChoice {
    std::string brand;
    // Empty when no model is known for the brand.
    std::string model;
    // Empty when the brand differs from the snapshot's.
    std::string effort;
    std::string language;
    // The runtime_record object, sent along with the preamble request.
    json::Value runtime;
    TaskFolder folder;
};

// The warm lane's part: its key (empty when the task has none), and the task's session when the lane
// took it on.
struct LaneTry {
    // Stays set when no lane took the task, as keep_as_warm_lane later files the new session under
    // it.
    std::string key;
    std::optional<OpenedSession> warm;
};

// Three outcomes: a failure when the lane stayed busy, a warm session when it took the task, or an
// empty `warm` that tells the caller to open a new session.
Task<std::expected<LaneTry, SetupFailure>> try_warm_lane(HostState& host, SessionSnapshot const& snapshot,
                                                         TaskChoice const& choice, Replay const& replay,
                                                         std::string const& ceiling) {
    LaneTry tried;
    // A lane needs a lane key, a real folder and a card. If one is missing the key stays empty,
    // which also stops the new session from being kept as a lane later.
    if (snapshot.lane_key.empty() || !choice.folder.folder || snapshot.card_id.empty()) co_return tried;
    // Brand and folder go into the key, so both must be settled before this step.
    tried.key = lane_key(snapshot.lane_key, choice.brand, choice.folder.folder->string());
    host_log(fmt::format("agent host: the task runs on the warm lane {}", tried.key));
    auto taken = co_await take_lane(host, tried.key, snapshot.card_id);
    // A busy lane fails the setup; no second session is opened beside it.
    if (!taken) co_return setup_fail("lane_busy", "the warm session is working on the task before this one");
    // When there is no lane to take, `warm` stays empty.
    if (taken->outcome == LaneTakeOutcome::Taken && taken->lane)
        tried.warm = co_await next_warm_task(host, std::move(*taken->lane), snapshot, choice.language, choice.runtime,
                                             replay, choice.model, ceiling);
    co_return tried;
}

// The workspace's answer for the session's preamble and the replayed chat.
struct FetchedPreamble {
    json::Value answer;
    // Empty without turns or when the replay failed, which does not fail the setup.
    std::string replay_text;
};

// The adapter starts, as the agent state's current spec, while the folder is probed, the workspace
// asked for the preamble and the chat replayed.
Task<std::expected<FetchedPreamble, SetupFailure>> start_adapter_and_fetch_preamble(HostState& host,
                                                                                     SessionSnapshot const& snapshot,
                                                                                     TaskChoice const& choice,
                                                                                     Replay const& replay,
                                                                                     AgentSpec const& spec) {
    using Fetched = std::expected<json::Value, PbError>;
    PreambleSteps<Fetched, std::string> steps;
    auto records = host.records;
    // Snapshot, language and runtime are held by reference. They belong to setup_task_run, which
    // waits for this coroutine, so they outlive the steps.
    steps.build = [&snapshot, &language = choice.language, &runtime = choice.runtime](std::optional<WorkspaceProbe> const& probe) {
        return build_session_preamble(snapshot, language, probe, runtime);
    };
    steps.fetch = [records](json::Value preamble) { return fetch_preamble(*records, std::move(preamble)); };
    // The replay and the model are copied into the closure, so this step does not lean on the
    // caller's objects.
    steps.replay = [records, replay, model = choice.model]() { return replay_thread(*records, replay, model); };
    using namespace asio::experimental::awaitable_operators;
    // Both sides run at once and are both waited for. Their failures come back as values, not
    // exceptions, so one failing does not cancel the other and each is checked below. The first
    // result is the adapter's, the second holds the preamble's answer and the replay text.
    auto both = co_await (ensure_spec_adapter(*host.agent, spec) &&
                          probe_for_task(choice.folder.folder, std::string(folder_kind_name(choice.folder.kind)),
                                         std::move(steps)));
    auto& started = std::get<0>(both);
    auto& fetched = std::get<0>(std::get<1>(both));
    auto& replay_text = std::get<1>(std::get<1>(both));
    // Checked first, so when both sides failed the workspace's error is the one reported.
    if (!fetched) {
        auto const& e = fetched.error();
        // The status is added only when there is one: "not found" with 404 reads "not found
        // (404)", with 0 just "not found".
        co_return setup_fail("setup", e.status == 0 ? e.message : fmt::format("{} ({})", e.message, e.status));
    }
    if (!started) co_return setup_fail("setup", std::move(started.error().text));
    co_return FetchedPreamble{std::move(*fetched), std::move(replay_text)};
}

// The modes and models the session's answer offers; the models also become the brand's known ones.
struct SessionOffer {
    std::vector<json::Value> modes;
    // The mode the session opened in, before any switch.
    std::string current_mode;
    json::Value models;
    std::string model;   // the session's model
};

SessionOffer session_offer(HostState& host, std::string const& brand, std::string const& model, json::Value const& answer) {
    SessionOffer offer;
    auto const& modes_value = json::member_or_null(answer, "modes");
    if (auto const& list = json::member_or_null(modes_value, "availableModes"); list.is_array())
        for (auto const& m : list) offer.modes.push_back(m);
    offer.current_mode = json::string_or_empty(modes_value, "currentModeId");
    offer.models = json::member_or_null(answer, "models");
    // What the agent offers replaces the brand's known models, and task_model picks from these in
    // later runs. An answer without models leaves the earlier list in place.
    if (auto offered = model_ids(json::member_or_null(offer.models, "availableModels")); !offered.empty())
        set_host_brand_models(host, brand, std::move(offered));
    // May come out empty, which here means the session's own current model can stay.
    offer.model = parse_available_models(model, offer.models);
    return offer;
}

// The task's mode switched on when the session opened in another; the mode applied, or "".
Task<std::string> apply_task_mode(HostState& host, SessionSnapshot const& snapshot, std::string const& brand,
                                  SessionOffer const& offer, std::string const& ceiling, std::string const& session_id) {
    auto const mode = task_mode(snapshot, brand, offer.modes, ceiling);
    std::string applied;
    // Nothing is switched when no mode was found or the session already opened in it; the result
    // is then "".
    if (!mode.empty() && mode != offer.current_mode) {
        auto done = co_await switch_session_mode(*host.agent, session_id, mode);
        // A refused switch is only logged. The session goes on in the mode it opened in, and the
        // empty result tells the caller so.
        if (done) applied = mode;
        else host_log(fmt::format("agent host: permission level could not be applied: {}", done.error().text));
    }
    co_return applied;
}

OpenedSession opened_session(json::Value const& answer, std::string const& session_id, TaskChoice const& choice,
                             SessionOffer const& offer, std::string const& applied, FetchedPreamble const& preamble) {
    auto const& worktree = json::member_or_null(answer, "worktree");
    auto const& task = json::member_or_null(preamble.answer, "task");
    OpenedSession opened;
    opened.session_id = session_id;
    opened.brand = choice.brand;
    opened.model = offer.model;
    opened.effort = choice.effort;
    opened.cwd = json::string_or_empty(answer, "cwd");
    auto const* kind = json::member(answer, "cwd_kind");
    // An answer that does not say what kind of folder it used counts as a scratch folder.
    opened.cwd_kind = kind && kind->is_string() ? kind->get<std::string>() : std::string("scratch");
    opened.modes = offer.modes;
    // The mode the session opened in is kept beside the applied one, because current_mode is empty
    // when no switch took place.
    opened.fallback_mode = offer.current_mode;
    opened.current_mode = applied;
    // The prompt can be built only now: its worktree note depends on whether the session's answer
    // holds a worktree or an error.
    opened.preamble = first_prompt(preamble.answer, worktree, json::text_or_empty(answer, "worktree_error"),
                                   preamble.replay_text);
    opened.task_key = json::string_or_empty(task, "key");
    opened.worktree = worktree;
    opened.branch = json::string_or_empty(worktree, "branch");
    opened.models = offer.models;
    return opened;
}

// A session on the task's lane, in the task's own folder or in the lane's worktree, is held and kept
// as the lane's warm session.
Task<void> keep_as_warm_lane(HostState& host, SessionSnapshot const& snapshot, std::string const& lane_key_text,
                             OpenedSession const& opened) {
    // Without a key the task has no lane, and without a folder there is nothing to run the next
    // task in.
    if (lane_key_text.empty() || opened.cwd.empty()) co_return;
    auto const path = json::text_or_empty(opened.worktree, "path");
    // The worktree is the lane's own when the session runs in it and its last path part is the
    // lane's id. With the id "a1", "/w/a1" counts and "/w/b2" does not.
    bool const own_worktree = !path.empty() && path == opened.cwd &&
                              std::filesystem::path(std::string(path)).filename() == lane_id(lane_key_text);
    // A session in some other worktree is not kept, since that worktree serves one task and goes
    // away once the task has landed.
    if (!snapshot.no_worktree && !own_worktree) co_return;
    // Held before it is listed, so a lane that can be taken already has its session held.
    co_await set_session_held(*host.agent, opened.session_id, true);
    Lane lane;
    lane.key = lane_key_text;
    lane.session_id = opened.session_id;
    lane.brand = opened.brand;
    lane.model = opened.model;
    lane.effort = opened.effort;
    lane.folder = std::filesystem::path(opened.cwd);
    lane.branch = opened.branch;
    lane.modes = opened.modes;
    // Opened in "default" and switched to "plan", the lane notes "plan"; without a switch it notes
    // "default".
    lane.mode = opened.current_mode.empty() ? opened.fallback_mode : opened.current_mode;
    lane.task_id = snapshot.card_id;
    lane.last_used = Clock::now();
    lane.no_worktree = snapshot.no_worktree;
    lane_insert(host.lanes, std::move(lane));
}

}  // namespace

// The snapshot and the replay are taken by value, as this coroutine suspends many times and its
// helpers refer to them. `host` must outlive the run.
Task<std::expected<OpenedSession, SetupFailure>> setup_task_run(HostState& host, SessionSnapshot snapshot,
                                                                Replay replay) {
    if (snapshot.agent_id.empty()) co_return setup_fail("no_identity", "no agent identity");
    // The steps below dereference all three without asking again.
    if (!host.records || !host.context || !host.agent) co_return setup_fail("setup", "the agent host is not connected");
    auto listed_agents = co_await pb_request(*host.records, Method::Get, std::string("/api/user/agents"));
    if (!listed_agents) co_return setup_fail("setup", "agent list failed: " + pb_error_text(listed_agents.error()));
    auto& services = *host.context;
    // The workspace, linked tools, permission ceiling and program paths used below all come from
    // this one copy.
    auto const settings = services.host_settings();
    auto const record = snapshot_agent(agents_with_token_flags(*listed_agents, services, settings.workspace),
                                       snapshot.agent_id);
    if (!record) co_return std::unexpected(record.error());
    auto chosen_brand = task_brand(*record, snapshot, settings.linked);
    if (!chosen_brand) co_return std::unexpected(chosen_brand.error());
    auto const brand = *chosen_brand;
    // Model and effort were picked for the snapshot's brand. If claude gives way to codex, both
    // are dropped and task_model takes codex's first known model.
    bool const brand_stayed = brand == snapshot.brand;
    std::string const asked_model = brand_stayed ? snapshot.model : std::string();
    std::string const effort = brand_stayed ? snapshot.effort : std::string();

    // The token and the board membership are settled before any lane or session is touched, so a
    // failure here leaves nothing open.
    auto token = co_await ensure_agent_token(host, snapshot.agent_id);
    if (!token) co_return setup_fail("setup", std::move(token.error().text));
    if (auto joined = co_await add_agent_to_board(host, snapshot); !joined) co_return std::unexpected(joined.error());

    TaskChoice choice{.brand = brand, .effort = effort, .language = host_language(host)};
    choice.model = task_model(host, brand, asked_model);
    // Filled after the model, which it repeats, and before the lane, which is handed the same
    // record.
    choice.runtime = runtime_record(brand, choice.model, effort, services.machine_name());
    choice.folder = co_await task_working_folder(host, services, snapshot);

    auto lane_try = co_await try_warm_lane(host, snapshot, choice, replay, settings.permission_ceiling);
    if (!lane_try) co_return std::unexpected(lane_try.error());
    // A warm session ends the run here: no adapter start, no preamble request and no new session.
    if (lane_try->warm) co_return std::move(*lane_try->warm);
    auto const& lane_key_text = lane_try->key;

    auto const& programs = settings.programs;
    // Set ahead of the next call, which starts the adapter.
    set_tool_paths(*host.agent, AdapterPaths{programs.claude_acp, programs.codex_acp, programs.antigravity_acp,
                                             programs.cursor_cli, programs.grok_cli});
    AgentSpec spec{brand, choice.model, effort};
    auto preamble = co_await start_adapter_and_fetch_preamble(host, snapshot, choice, replay, spec);
    if (!preamble) co_return std::unexpected(preamble.error());
    auto const& answer_preamble = preamble->answer;

    TaskSessionRequest request;
    request.agent_id = snapshot.agent_id;
    request.board_id = snapshot.board_id;
    request.repo = snapshot.repo_remote;
    request.folder = snapshot.chosen_folder;
    request.session_key = snapshot.session_key;
    request.in_folder = snapshot.no_worktree;
    // Passes on the id that keep_as_warm_lane later looks for in the worktree's folder name. A
    // task without a worktree has no use for it.
    if (!lane_key_text.empty() && !snapshot.no_worktree) request.lane_id = lane_id(lane_key_text);
    auto const& task = json::member_or_null(answer_preamble, "task");
    // The task's branch comes from the preamble's answer, which is why the session is prepared
    // only after that answer is in.
    if (auto const branch = json::string_or_empty(task, "branch"); !branch.empty())
        request.task_branch = std::pair{json::string_or_empty(task, "key"), branch};
    // The same spec the adapter was started with above.
    request.spec = spec;
    auto prepared = co_await prepare_task_session(host, std::move(request));
    if (!prepared) {
        auto& error = prepared.error();
        if (is(error, TaskSessionFailure::ToolsUnreachable)) co_return setup_fail("tools_unreachable", std::move(error.text));
        // Only this message gets the brand in front, so the reader knows which tool to sign in to.
        if (is(error, TaskSessionFailure::SignedOut))
            co_return setup_fail("signed_out", fmt::format("{}: {}", brand, error.text));
        co_return setup_fail("setup", std::move(error.text));
    }
    auto const& answer = *prepared;
    auto const session_id = json::string_or_empty(answer, "session_id");
    // An answer without a session id is a failure, as the mode switch and the lane both address
    // the session by it.
    if (session_id.empty()) co_return setup_fail("setup", "agent did not open a session");

    auto const offer = session_offer(host, brand, choice.model, answer);
    // Comes after session_offer, whose modes it picks from, and before the lane is filed, so that
    // the lane records the mode really in force.
    auto const applied = co_await apply_task_mode(host, snapshot, brand, offer, settings.permission_ceiling, session_id);
    auto opened = opened_session(answer, session_id, choice, offer, applied, *preamble);
    co_await keep_as_warm_lane(host, snapshot, lane_key_text, opened);
    co_return opened;
}

namespace {

struct NamedSetupCode {
    TaskSetupCode kind;
    std::string_view code;
};
// Read in both directions, by setup_failure_error and setup_failure_of, so each code must match
// the text given to setup_fail. A code without a row still gives an Error, but one without a kind:
// "x" with "m" comes back as an empty code and the message "x: m".
constexpr NamedSetupCode kSetupCodes[] = {
    {TaskSetupCode::NoIdentity, "no_identity"},
    {TaskSetupCode::Setup, "setup"},
    {TaskSetupCode::Unlinked, "unlinked"},
    {TaskSetupCode::LaneBusy, "lane_busy"},
    {TaskSetupCode::ToolsUnreachable, "tools_unreachable"},
    {TaskSetupCode::SignedOut, "signed_out"},
};

}  // namespace

// Code "lane_busy" with message "wait" becomes the text "lane_busy: wait" with the kind LaneBusy.
// An empty code leaves the message bare.
Error setup_failure_error(SetupFailure const& failure) {
    if (failure.code.empty()) return Error{failure.message};
    Error error{fmt::format("{}: {}", failure.code, failure.message)};
    for (auto const& named : kSetupCodes)
        if (named.code == failure.code) return with_kind(std::move(error), named.kind);
    return error;
}

SetupFailure setup_failure_of(Error const& error) {
    for (auto const& named : kSetupCodes) {
        if (!is(error, named.kind)) continue;
        // The code plus the colon and space that setup_failure_error put in: for "setup: no" that
        // is 5 + 2 = 7, which leaves "no".
        auto const prefix = named.code.size() + 2;
        // substr throws when it starts past the end, so a text shorter than the prefix gives an
        // empty message.
        auto message = error.text.size() >= prefix ? error.text.substr(prefix) : std::string();
        return SetupFailure{std::string(named.code), std::move(message)};
    }
    // An Error of no known kind keeps its whole text, with an empty code.
    return SetupFailure{"", error.text};
}

Task<std::expected<OpenedSession, Error>> TaskRunOpener::open_session(SessionSnapshot snapshot, Replay replay) {
    auto opened = co_await setup_task_run(*m_host, std::move(snapshot), std::move(replay));
    // Callers see an Error here; setup_failure_of gets the code and message back out of it.
    if (!opened) co_return std::unexpected(setup_failure_error(opened.error()));
    co_return std::move(*opened);
}

Task<bool> TaskRunOpener::settle_task_lane(SessionSnapshot snapshot, bool turn_ended) {
    // The namespace is spelled out because the bare name would find this method itself, not the
    // free function.
    co_return co_await agent::settle_task_lane(*m_host, std::move(snapshot), turn_ended);
}

}  // namespace palvenor::agent
