#include "helper/agent-host/src/setup/task/run.h"

#include <fmt/format.h>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/host_log.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/probe/cache.h"
#include "helper/agent-host/src/setup/lanes/settle.h"
#include "helper/agent-host/src/setup/lanes/warm.h"
#include "helper/agent-host/src/setup/task/credential.h"
#include "helper/agent-host/src/setup/task/folder.h"
#include "helper/agent-host/src/setup/task/prompt.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "helper/agent-host/src/setup/task/session.h"
#include "platform/text.h"

namespace palvenor::agent {

json::Value runtime_record(std::string_view brand, std::string_view model, std::string_view effort,
                           std::string_view computer) {
    json::Value out = json::Value::object();
    out["brand"] = std::string(text::cut_scalars(brand, 40));
    out["model"] = std::string(text::cut_scalars(model, 120));
    out["effort"] = std::string(text::cut_scalars(effort, 40));
    out["computer"] = std::string(text::cut_scalars(computer, 120));
    return out;
}

std::string parse_available_models(std::string const& chosen, json::Value const& models) {
    if (!chosen.empty()) return chosen;
    auto const offered = model_ids(json::member_or_null(models, "availableModels"));
    if (offered.empty()) return {};
    json::Value current_list = json::Value::array();
    current_list.push_back(json::Value{{"modelId", json::member_or_null(models, "currentModelId")}});
    auto const current = model_ids(current_list);
    if (current.empty()) return offered.front();
    if (std::find(offered.begin(), offered.end(), current.front()) != offered.end()) return {};
    return offered.front();
}

namespace {

using Failure = std::unexpected<SetupFailure>;

Failure fail(std::string_view code, std::string message) { return Failure(setup_event(code, std::move(message))); }

bool brand_linked(LinkedTools const& linked, std::string_view brand) {
    if (brand == "codex") return linked.codex;
    if (brand == "antigravity") return linked.antigravity;
    if (brand == "cursor") return linked.cursor;
    if (brand == "grok") return linked.grok;
    return linked.claude;
}

bool listed(std::vector<std::string> const& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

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
    auto const level = task_level_within_ceiling(snapshot.kickoff_level, snapshot.permission_level, brand, ceiling);
    auto const& desired = snapshot.desired_mode;
    if (brand == snapshot.brand && !desired.empty()) {
        bool const offered = std::any_of(modes.begin(), modes.end(), [&](json::Value const& m) {
            return json::text_or_empty(m, "id") == desired;
        });
        if (offered) {
            auto const held = within_permission_ceiling(desired, brand, ceiling);
            if (!held.lowered) return desired;
            // Above the ceiling, the desired mode gives way to the ceiling's own mode.
            return policy_mode(brand, held.text, as_list(modes)).mode;
        }
    }
    return policy_mode(brand, level, as_list(modes)).mode;
}

}  // namespace

Task<std::expected<OpenedSession, SetupFailure>> setup_task_run(HostState& host, SessionSnapshot snapshot,
                                                                Replay replay) {
    if (snapshot.agent_id.empty()) co_return fail("no_identity", "no agent identity");
    if (!host.records || !host.context || !host.agent) co_return fail("setup", "the agent host is not connected");
    auto listed_agents = co_await pb_request(*host.records, Method::Get, std::string("/api/user/agents"));
    if (!listed_agents) co_return fail("setup", "agent list failed: " + pb_error_text(listed_agents.error()));
    auto& services = *host.context;
    auto const settings = services.host_settings();
    auto const agents = agents_with_token_flags(*listed_agents, services, settings.workspace);
    auto const record = std::find_if(agents.begin(), agents.end(), [&](json::Value const& a) {
        return json::text_or_empty(a, "id") == snapshot.agent_id;
    });
    if (record == agents.end()) co_return fail("setup", "this agent is not one of yours");

    auto const enabled = agent_acp_brands(*record);
    std::string brand;
    if (!enabled.empty()) {
        if (listed(enabled, snapshot.brand)) brand = snapshot.brand;
        else if (auto resolved = resolve_brand(*record, ""); !resolved.empty()) brand = resolved;
        else brand = enabled.front();
    } else {
        brand = snapshot.brand.empty() ? std::string("claude") : snapshot.brand;
    }
    if (!brand_linked(settings.linked, brand)) {
        auto const other = std::find_if(enabled.begin(), enabled.end(),
                                        [&](std::string const& b) { return brand_linked(settings.linked, b); });
        if (other == enabled.end()) co_return fail("unlinked", fmt::format("{} is not linked on this computer", brand));
        brand = *other;
    }
    bool const brand_stayed = brand == snapshot.brand;
    std::string const asked_model = brand_stayed ? snapshot.model : std::string();
    std::string const effort = brand_stayed ? snapshot.effort : std::string();

    auto token = co_await ensure_agent_token(host, snapshot.agent_id);
    if (!token) co_return fail("setup", std::move(token.error().text));

    if (!snapshot.board_id.empty()) {
        auto const key = snapshot.agent_id + ":" + snapshot.board_id;
        if (!host_knows(host, key)) {
            if (!valid_record_id(snapshot.agent_id) || !valid_record_id(snapshot.board_id))
                co_return fail("setup", "invalid id");
            json::Value body = json::Value::object();
            body["agent_user_id"] = snapshot.agent_id;
            auto added = co_await pb_request(*host.records, Method::Post,
                                             fmt::format("/v1/boards/{}/agents", snapshot.board_id), std::move(body));
            if (!added) {
                auto message = added.error().message;
                co_return fail("setup", message.empty() ? std::string("could not add the agent to the board") : message);
            }
            host_remember(host, key);
        }
    }

    auto const language = host_language(host);
    auto const models = known_models(host, brand);
    std::string model;
    if (!asked_model.empty() && listed(models, asked_model)) model = asked_model;
    else if (!models.empty()) model = models.front();
    auto const runtime = runtime_record(brand, model, effort, services.machine_name());

    auto const roots = co_await task_roots(*host.records, services, snapshot.chosen_folder);
    TaskFolder resolved;
    {
        auto work = [settings = services.host_settings(), roots, remote = snapshot.repo_remote,
                     chosen = snapshot.chosen_folder, limits = host.limits.git] {
            return resolve_task_folder(settings, roots, remote, chosen, limits);
        };
        try {
            resolved = co_await run_blocking(host.agent->pool, std::move(work));
        } catch (...) {
            resolved = TaskFolder{};  // no folder: the session works in a scratch folder
        }
    }

    std::string lane_key_text;
    if (!snapshot.lane_key.empty() && resolved.folder && !snapshot.card_id.empty()) {
        lane_key_text = lane_key(snapshot.lane_key, brand, resolved.folder->string());
        host_log(fmt::format("agent host: the task runs on the warm lane {}", lane_key_text));
        auto taken = co_await take_lane(host, lane_key_text, snapshot.card_id);
        if (!taken)
            co_return fail("lane_busy", "the warm session is working on the task before this one");
        if (taken->outcome == LaneTakeOutcome::Taken && taken->lane) {
            auto warm = co_await next_warm_task(host, std::move(*taken->lane), snapshot, language, runtime, replay, model,
                                                settings.permission_ceiling);
            if (warm) co_return std::move(*warm);
        }
    }

    auto const& programs = settings.programs;
    set_tool_paths(*host.agent, AdapterPaths{programs.claude_acp, programs.codex_acp, programs.antigravity_acp,
                                             programs.cursor_cli, programs.grok_cli});
    AgentSpec spec{brand, model, effort};

    // The adapter starts, as the agent state's current spec, while the folder is probed, the workspace
    // asked for the preamble and the chat replayed.
    using Fetched = std::expected<json::Value, PbError>;
    PreambleSteps<Fetched, std::string> steps;
    auto records = host.records;
    steps.build = [&snapshot, &language, &runtime](std::optional<WorkspaceProbe> const& probe) {
        return build_session_preamble(snapshot, language, probe, runtime);
    };
    steps.fetch = [records](json::Value preamble) { return fetch_preamble(*records, std::move(preamble)); };
    steps.replay = [records, replay, model]() { return replay_thread(*records, replay, model); };
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (ensure_spec_adapter(*host.agent, spec) &&
                          probe_for_task(resolved.folder, std::string(folder_kind_name(resolved.kind)), std::move(steps)));
    auto& started = std::get<0>(both);
    auto& fetched = std::get<0>(std::get<1>(both));
    auto const& replay_text = std::get<1>(std::get<1>(both));
    if (!fetched) {
        auto const& e = fetched.error();
        co_return fail("setup", e.status == 0 ? e.message : fmt::format("{} ({})", e.message, e.status));
    }
    if (!started) co_return fail("setup", std::move(started.error().text));
    auto const& answer_preamble = *fetched;

    TaskSessionRequest request;
    request.agent_id = snapshot.agent_id;
    request.board_id = snapshot.board_id;
    request.repo = snapshot.repo_remote;
    request.folder = snapshot.chosen_folder;
    request.session_key = snapshot.session_key;
    request.in_folder = snapshot.no_worktree;
    if (!lane_key_text.empty() && !snapshot.no_worktree) request.lane_id = lane_id(lane_key_text);
    auto const& task = json::member_or_null(answer_preamble, "task");
    if (auto const branch = json::string_or_empty(task, "branch"); !branch.empty())
        request.task_branch = std::pair{json::string_or_empty(task, "key"), branch};
    request.spec = spec;
    auto prepared = co_await prepare_task_session(host, std::move(request));
    if (!prepared) {
        auto& error = prepared.error();
        if (is(error, TaskSessionFailure::ToolsUnreachable)) co_return fail("tools_unreachable", std::move(error.text));
        if (is(error, TaskSessionFailure::SignedOut))
            co_return fail("signed_out", fmt::format("{}: {}", brand, error.text));
        co_return fail("setup", std::move(error.text));
    }
    auto const& answer = *prepared;
    auto const session_id = json::string_or_empty(answer, "session_id");
    if (session_id.empty()) co_return fail("setup", "agent did not open a session");
    auto const& modes_value = json::member_or_null(answer, "modes");
    std::vector<json::Value> modes;
    if (auto const& list = json::member_or_null(modes_value, "availableModes"); list.is_array())
        for (auto const& m : list) modes.push_back(m);
    auto const current_mode = json::string_or_empty(modes_value, "currentModeId");
    auto const& models_value = json::member_or_null(answer, "models");
    if (auto offered = model_ids(json::member_or_null(models_value, "availableModels")); !offered.empty())
        set_host_brand_models(host, brand, std::move(offered));
    auto const session_model = parse_available_models(model, models_value);

    auto const mode = task_mode(snapshot, brand, modes, settings.permission_ceiling);
    std::string applied;
    if (!mode.empty() && mode != current_mode) {
        auto done = co_await switch_session_mode(*host.agent, session_id, mode);
        if (done) applied = mode;
        else host_log(fmt::format("agent host: permission level could not be applied: {}", done.error().text));
    }

    auto const& worktree = json::member_or_null(answer, "worktree");
    auto const cwd = json::string_or_empty(answer, "cwd");
    OpenedSession opened;
    opened.session_id = session_id;
    opened.brand = brand;
    opened.model = session_model;
    opened.effort = effort;
    opened.cwd = cwd;
    auto const* kind = json::member(answer, "cwd_kind");
    opened.cwd_kind = kind && kind->is_string() ? kind->get<std::string>() : std::string("scratch");
    opened.modes = modes;
    opened.fallback_mode = current_mode;
    opened.current_mode = applied;
    opened.preamble = first_prompt(answer_preamble, worktree, json::text_or_empty(answer, "worktree_error"), replay_text);
    opened.task_key = json::string_or_empty(task, "key");
    opened.worktree = worktree;
    opened.branch = json::string_or_empty(worktree, "branch");
    opened.models = models_value;

    if (!lane_key_text.empty() && !cwd.empty()) {
        auto const path = json::text_or_empty(worktree, "path");
        bool const own_worktree = !path.empty() && path == cwd &&
                                  std::filesystem::path(std::string(path)).filename() == lane_id(lane_key_text);
        if (snapshot.no_worktree || own_worktree) {
            co_await set_session_held(*host.agent, session_id, true);
            Lane lane;
            lane.key = lane_key_text;
            lane.session_id = session_id;
            lane.brand = brand;
            lane.model = session_model;
            lane.effort = effort;
            lane.folder = std::filesystem::path(cwd);
            lane.branch = json::string_or_empty(worktree, "branch");
            lane.modes = modes;
            lane.mode = applied.empty() ? current_mode : applied;
            lane.task_id = snapshot.card_id;
            lane.last_used = Clock::now();
            lane.no_worktree = snapshot.no_worktree;
            lane_insert(host.lanes, std::move(lane));
        }
    }
    co_return opened;
}

std::string setup_failure_text(SetupFailure const& failure) {
    if (failure.code.empty()) return failure.message;
    return fmt::format("{}: {}", failure.code, failure.message);
}

SetupFailure setup_failure_from_text(std::string_view text) {
    auto const colon = text.find(": ");
    if (colon != std::string_view::npos && colon > 0) {
        auto const code = text.substr(0, colon);
        bool const word = std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
        if (word) return SetupFailure{std::string(code), std::string(text.substr(colon + 2))};
    }
    return SetupFailure{"", std::string(text)};
}

Task<std::expected<OpenedSession, Error>> TaskRunOpener::open_session(SessionSnapshot snapshot, Replay replay) {
    auto opened = co_await setup_task_run(*m_host, std::move(snapshot), std::move(replay));
    if (!opened) co_return std::unexpected(Error{setup_failure_text(opened.error())});
    co_return std::move(*opened);
}

Task<bool> TaskRunOpener::settle_task_lane(SessionSnapshot snapshot, bool turn_ended) {
    co_return co_await agent::settle_task_lane(*m_host, std::move(snapshot), turn_ended);
}

}  // namespace palvenor::agent
