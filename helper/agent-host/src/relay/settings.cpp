/*
 * Brings a thread's workspace record into the chat held here. `apply_relay_settings` takes the
 * backend's agent first, then compares the record's state, seen time and control with what the
 * chat remembers, and parks a remote configuration in `deferred_settings`. `remote_config_task`
 * picks that up: permission changes at once, model and effort when the agent is not busy. The
 * remembered values are shared between these tasks under `state_mutex`, which is never held across
 * a `co_await`; flags such as `clear_relay_config` are set there and followed by a publish or a
 * request for one.
 */
#include "helper/agent-host/src/relay/settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/relay/heartbeat.h"
#include "helper/agent-host/src/relay/queue.h"
#include "helper/agent-host/src/relay/records.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/records.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

using json::Value;

// The member as a text when it is one; none otherwise.
std::optional<std::string> given_text(Value const& object, std::string_view key) {
    auto const& v = json::member_or_null(object, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The brand the session chose, else the one its agent session was opened with.
std::string snapshot_brand(SessionSnapshot const& s) { return s.brand.empty() ? s.bound_brand : s.brand; }

// Starts a task of the chat on its turn's executor without waiting for it.
void start(HeldChat const& chat, Task<void> task) { spawn_turn_task(*chat.turn, std::move(task)); }

// A `turn_record` option replaces the turn's own plan record. `apply_relay_settings` reads an
// empty result as no turn running.
Task<std::optional<Value>> running_turn_record(HeldChatHandle const& chat) {
    if (auto const& record = chat->relay->options.turn_record) co_return co_await record(chat);
    co_return co_await turn_tools_plan_json(chat->turn);
}

// Steps 1 and 2: the agent the backend names becomes the session's.
Task<void> apply_agent_identity(HeldChatHandle const& chat, Value const& backend) {
    auto const& relay = *chat->relay;
    auto const agent_id = json::string_or_empty(backend, "agent");
    if (agent_id.empty()) co_return;
    auto const& kind = json::member_or_null(backend, "kind");
    // A missing or non-text kind is accepted; another text, such as "server", leaves the session's
    // agent alone.
    if (kind.is_string() && kind != "acp" && kind != "model") co_return;
    // An agent list that is not cached yet rejects nobody. Once it is there, an id it lacks is
    // ignored.
    if (auto const agents = cached_agents(relay)) {
        bool const known = std::any_of(agents->begin(), agents->end(),
                                       [&](Value const& a) { return json::member_or_null(a, "id") == agent_id; });
        if (!known) co_return;
    }
    auto name = agent_display_name(relay, agent_id);
    std::string brand;
    if (auto const record = cached_agent(relay, agent_id)) brand = resolve_brand(*record, "");
    bool const changed = session_set_agent_identity(*chat->session, agent_id, std::move(name),
                                                    brand.empty() ? std::nullopt : std::optional(brand));
    // Stopping here when the identity is unchanged keeps a repeated record from resetting the
    // session's model and effort.
    if (!changed) co_return;
    // The snapshot must follow the identity change, because the model and effort below are checked
    // against the brand the session has now.
    auto const snapshot = session_snapshot(*chat->session);
    auto const brand_now = snapshot_brand(snapshot);
    std::optional<std::string> model = given_text(backend, "model");
    // A model the brand does not offer is passed on as none, not as an unusable name; the effort
    // is treated the same way.
    if (model && !text::contains(brand_models(*chat, brand_now), *model)) model.reset();
    std::optional<std::string> effort = given_text(backend, "effort");
    if (effort && !text::contains(brand_efforts(brand_now), *effort)) effort.reset();
    session_set_model_effort(*chat->session, std::move(model), std::move(effort));
    // An agent session still open at this point was opened before the identity changed, so it is
    // closed.
    if (!session_acp_id(*chat->session).empty()) co_await session_close_agent_session(*chat->session);
}

// Step 4: the backend's level, brand, model and effort, for a record seen for the first time.
Task<void> apply_backend_settings(HeldChatHandle const& chat, Value const& backend) {
    bool config_taken = false;
    {
        std::lock_guard lock(chat->state_mutex);
        // A time here means a remote configuration with a mode or level was already accepted, and
        // the backend's level must not override it.
        config_taken = chat->state.last_config_at.has_value();
    }
    auto const level = json::string_or_empty(backend, "level");
    if (!config_taken && !level.empty()) {
        auto const within = within_permission_ceiling(*chat, level);
        // The comparison uses the level after the ceiling. An asked level above the ceiling
        // therefore causes no new change once the session stands at the lowered one.
        if (within.text != session_snapshot(*chat->session).permission_level) {
            auto applied = co_await session_apply_permission_level(*chat->session, within.text);
            if (!applied) host_log(fmt::format("agent host: the thread's permission level failed: {}", applied.error().text));
        }
    }
    auto const snapshot = session_snapshot(*chat->session);
    auto const asked_model = json::string_or_empty(backend, "model");
    std::string brand;
    // The brand comes from the cached agent record if that yields one, else from the backend, else
    // from the session.
    if (auto const record = cached_agent(*chat->relay, snapshot.agent_id)) brand = resolve_brand(*record, asked_model);
    if (brand.empty()) brand = json::string_or_empty(backend, "brand");
    if (brand.empty()) brand = snapshot_brand(snapshot);
    auto const models = brand_models(*chat, brand);
    std::string model;
    // For models {"m1", "m2"}, asking for "m2" gives "m2", while asking for "m9" or nothing gives
    // "m1". An empty list leaves the model empty, which keeps the session's own.
    if (!asked_model.empty() && text::contains(models, asked_model)) model = asked_model;
    else if (!models.empty()) model = models.front();
    std::optional<std::string> effort = given_text(backend, "effort");
    if (effort && !text::contains(brand_efforts(brand), *effort)) effort.reset();
    bool const model_changed = !model.empty() && model != snapshot.model;
    bool const effort_changed = effort && *effort != snapshot.effort;
    std::optional<std::string> const none;
    // The brand goes in a call of its own before the model, so the next call judges the model
    // against the brand the session then holds.
    if (!brand.empty() && brand != snapshot_brand(snapshot)) co_await apply_agent_choice(chat, brand, none, none);
    // A given effort travels with a changed model even if it equals the old one; otherwise the
    // model change would pass none.
    if (model_changed) co_await apply_agent_choice(chat, none, model, effort);
    else if (effort_changed) co_await apply_agent_choice(chat, none, none, effort);
}

}  // namespace

// The ceiling is read on each call, so a change takes hold at the next check. Without a reader,
// the empty text leads to the default.
std::string relay_permission_ceiling(Relay const& relay) {
    auto const& read = relay.options.permission_ceiling;
    return permission_ceiling_or_default(read ? read() : std::string());
}

// Takes `state_mutex` itself, so the caller must not hold it. It only sets the clear flag; the
// caller publishes.
bool drop_deferred_settings_in_effect(HeldChat& chat, SessionSnapshot const& snapshot) {
    std::lock_guard lock(chat.state_mutex);
    auto& d = chat.state.deferred_settings;
    // A value that was not given counts as in effect. Waiting model "m1" without effort is dropped
    // once the snapshot shows "m1", whatever its effort; a waiting effort that differs keeps both.
    if (!d || (d->model && *d->model != snapshot.model) || (d->effort && *d->effort != snapshot.effort)) return false;
    d.reset();
    chat.state.clear_relay_config = true;
    return true;
}

WithinCeiling within_permission_ceiling(HeldChat const& chat, std::string_view asked) {
    // Uses the session's current brand, so the same asked text may be limited differently after a
    // brand switch.
    return within_permission_ceiling(asked, session_brand(*chat.session), relay_permission_ceiling(*chat.relay));
}

Task<void> apply_relay_settings(HeldChatHandle chat, Value record) {
    // The time is read before the call because the call moves `chat` away, and the order in which
    // arguments are evaluated is not fixed.
    auto const now = chat->relay->wall_now();
    co_await apply_relay_settings(std::move(chat), std::move(record), now);
}

// One `now` serves all the age tests below, even though the awaits between them take time.
Task<void> apply_relay_settings(HeldChatHandle chat, Value record, std::int64_t now) {
    co_await pass_through_executor();
    auto const& relay = *chat->relay;
    auto const id = json::string_or_empty(record, "id");
    auto const& backend = json::member_or_null(record, "backend");
    if (backend.is_object()) {
        co_await apply_agent_identity(chat, backend);
        bool fresh = false;
        {
            std::lock_guard lock(chat->state_mutex);
            // Comparing and storing under one lock lets a single caller see the record as fresh.
            // Only the latest id is remembered, so records A, B, A count as fresh three times.
            fresh = id != chat->state.applied_record_id;
            chat->state.applied_record_id = id;
        }
        if (fresh && json::member_or_null(backend, "kind") == "acp") co_await apply_backend_settings(chat, backend);
    }

    // Read after the awaits above, so the comparison uses the thread the chat holds at this point
    // and not the one it held on entry.
    auto const held_id = co_await thread_field_text(chat->thread);
    bool const same_thread = !held_id.empty() && held_id == id;
    bool publish = false;

    auto const& relay_state = json::member_or_null(record, "relay_state");
    if (same_thread && !json::is_set(relay_state)) {
        std::lock_guard lock(chat->state_mutex);
        // The record has no state although the chat remembers one, so the memory is dropped and a
        // publish requested. With nothing remembered, a repeated record requests nothing here.
        if (!chat->state.last_state_text.empty()) {
            chat->state.last_state_text.clear();
            publish = true;
        }
    }

    auto const& seen_value = json::member_or_null(record, "relay_seen");
    // A missing or unreadable time stays 0, the Unix epoch, and so counts as very old.
    std::int64_t seen = 0;
    if (seen_value.is_string()) seen = parse_timestamp_ms(seen_value.get_ref<std::string const&>()).value_or(0);
    if (same_thread && now - seen >= kSeenRepublishMs) publish = true;

    // Stricter than `backend_is_ours`: the kind must be "acp" and the device must be this one.
    bool const ours = json::member_or_null(backend, "kind") == "acp" && json::member_or_null(backend, "device") == relay.device;

    if (ours && same_thread && json::is_set(json::member_or_null(relay_state, "turn"))) {
        auto const running = co_await running_turn_record(chat);
        // The record shows a turn but none runs here, so its state is kept in `carried_state` and
        // a publish follows. The running turn is asked for before locking, since that call
        // suspends.
        if (!running) {
            std::lock_guard lock(chat->state_mutex);
            chat->state.carried_state = relay_state;
            publish = true;
        }
    }

    auto const& control = json::member_or_null(record, "relay_control");
    auto const control_at = json::string_or_empty(control, "at");
    if (ours && same_thread && control.is_object() && !control_at.empty()) {
        bool act = false;
        {
            std::lock_guard lock(chat->state_mutex);
            auto& s = chat->state;
            // The control's time text serves as its identity, so a record that arrives again does
            // not repeat a stop or a fresh start.
            if (control_at != s.last_control_at) {
                s.last_control_at = control_at;
                s.clear_relay_control = true;
                publish = true;
                auto const at = parse_timestamp_ms(control_at);
                // An old or unreadable control is still remembered and marked for clearing, but
                // not carried out: 29'999 ms acts, 30'000 ms does not.
                act = at && now - *at < kControlWindowMs;
            }
        }
        auto const action = json::string_or_empty(control, "action");
        // Started without waiting, so the rest of the record is applied while the turn winds down.
        // An unknown action has no effect beyond the clearing.
        if (act && action == "stop") start(*chat, relay_stop_task(chat->turn));
        if (act && action == "fresh") start(*chat, relay_fresh_task(chat));
    }

    auto const& config = json::member_or_null(record, "relay_config");
    if (ours && config.is_object()) {
        auto const& at_value = json::member_or_null(config, "at");
        std::optional<std::int64_t> at;
        if (at_value.is_string()) at = parse_timestamp_ms(at_value.get_ref<std::string const&>());
        // A configuration past the limit is cleared unapplied. One without a readable time cannot
        // be judged old and takes the other branch.
        if (at && now - *at > kConfigStaleMs) {
            std::lock_guard lock(chat->state_mutex);
            chat->state.clear_relay_config = true;
            publish = true;
        } else {
            auto const at_text = json::string_or_empty(config, "at");
            {
                std::lock_guard lock(chat->state_mutex);
                auto& s = chat->state;
                // Mode and level are taken once per `at` text, while model and effort are read
                // again on each pass.
                bool const fresh = !s.last_config_at || *s.last_config_at != at_text;
                DeferredRelaySettings next;
                if (fresh) {
                    next.mode = json::string_or_empty(config, "mode");
                    next.level = json::string_or_empty(config, "level");
                }
                if (!next.mode.empty() || !next.level.empty()) {
                    s.last_config_at = at_text;
                } else if (s.deferred_settings) {
                    // Carries over a mode or level that no task has picked up yet. If a level was
                    // stored and the same record arrives again, `next` starts out empty, and
                    // without this copy the assignment below would erase the waiting level.
                    next.mode = s.deferred_settings->mode;
                    next.level = s.deferred_settings->level;
                }
                next.model = given_text(config, "model");
                next.effort = given_text(config, "effort");
                s.deferred_settings = std::move(next);
            }
            // The task gets no values and reads the shared state when it runs, so it sees the
            // latest configuration even if several were started.
            start(*chat, remote_config_task(chat));
        }
    }

    if (publish) request_relay_publish(*chat);
}

Task<void> reapply_relay_settings(HeldChatHandle chat) {
    std::optional<Value> record;
    {
        auto locked = co_await lock_thread(chat->thread);
        // Copied so that the thread lock is released before the long apply below.
        record = locked->session_record;
    }
    if (!record) co_return;
    {
        std::lock_guard lock(chat->state_mutex);
        // The lost mark, the failure count and the waiting time go together, so the thread starts
        // without the burden of earlier failures. A chat without a record leaves them untouched.
        chat->state.lost_thread_id.clear();
        chat->state.failures = 0;
        chat->state.next_try_at.reset();
    }
    co_await apply_relay_settings(std::move(chat), std::move(*record));
}

Task<void> apply_agent_choice(HeldChatHandle chat, std::optional<std::string> brand, std::optional<std::string> model,
                              std::optional<std::string> effort) {
    co_await pass_through_executor();
    auto const current = snapshot_brand(session_snapshot(*chat->session));
    std::optional<std::string> target = brand;
    // An explicit brand wins. Otherwise the model may imply one: with "claude" current, a model of
    // another brand sets the target, and one of "claude" sets none.
    if (!target && model && !model->empty()) {
        auto found = brand_for_model(*model, brand_list());
        if (!found.empty() && found != current) target = std::move(found);
    }
    // An unknown brand, or the current one, is no switch; the model and effort are still set.
    bool const switches = target && is_brand(*target) && *target != current;
    session_set_agent_choice(*chat->session, std::move(model), std::move(effort),
                             switches ? BrandGiven::Yes : BrandGiven::No, switches ? target : std::nullopt);
    // Only a brand switch closes the agent session; a change of model or effort alone leaves it
    // open.
    if (switches) co_await session_close_agent_session(*chat->session);
}

Task<void> remote_config_task(HeldChatHandle chat) {
    co_await pass_through_executor();
    std::string mode;
    std::string level;
    {
        std::lock_guard lock(chat->state_mutex);
        if (auto& d = chat->state.deferred_settings) {
            // Emptying the fields while taking them makes a second started task find nothing, so a
            // level is not applied twice. Model and effort stay behind for the idle branch.
            mode = std::exchange(d->mode, std::string());
            level = std::exchange(d->level, std::string());
        }
    }
    // Starts out as success, so a run with neither level nor mode logs nothing.
    std::expected<void, Error> applied;
    // A level takes precedence, and a mode that came with it is used up without being applied.
    if (!level.empty()) {
        auto const within = within_permission_ceiling(*chat, level);
        applied = co_await session_apply_permission_level(*chat->session, within.text);
    } else if (!mode.empty()) {
        auto const within = within_permission_ceiling(*chat, mode);
        // A mode lowered by the ceiling is applied as a permission level; one within it goes
        // through as a mode.
        if (within.lowered) applied = co_await session_apply_permission_level(*chat->session, within.text);
        else applied = co_await session_apply_relay_mode(*chat->session, within.text);
    }
    if (!applied) host_log(fmt::format("agent host: a remote permission level failed: {}", applied.error().text));

    auto const snapshot = session_snapshot(*chat->session);
    // Model and effort wait while the agent works, unless the session already has them. A publish
    // follows only if something was dropped or a mode or level was taken.
    if (agent_is_busy(*chat)) {
        bool const dropped = drop_deferred_settings_in_effect(*chat, snapshot);
        if (dropped || !mode.empty() || !level.empty()) co_await publish_relay_state(chat);
        co_return;
    }
    std::optional<DeferredRelaySettings> taken;
    {
        std::lock_guard lock(chat->state_mutex);
        // Taking the settings and setting the clear flag under one lock means a configuration
        // stored later stays whole for its own task.
        taken = std::exchange(chat->state.deferred_settings, std::nullopt);
        if (taken) chat->state.clear_relay_config = true;
    }
    if (!taken) co_return;
    std::optional<std::string> model;
    // Values the session already has are left out. If neither differs, no choice is made, but the
    // publish below still happens because the clear flag is set.
    if (taken->model && *taken->model != snapshot.model) model = taken->model;
    std::optional<std::string> effort;
    if (taken->effort && *taken->effort != snapshot.effort) effort = taken->effort;
    std::optional<std::string> const no_brand;
    if (model || effort) co_await apply_agent_choice(chat, no_brand, std::move(model), std::move(effort));
    co_await publish_relay_state(chat);
}

Task<void> relay_stop_task(TurnHandle turn) {
    co_await pass_through_executor();
    bool const stopped = co_await stop_turn(std::move(turn));
    (void)stopped;  // nothing ran, or a stop was under way already
}

Task<void> relay_fresh_task(HeldChatHandle chat) {
    co_await pass_through_executor();
    // The exchange returns the previous value, so a fresh start requested while the flag is held
    // is dropped, not queued.
    if (chat->claim_running.exchange(true)) co_return;
    co_await session_close_agent_session(*chat->session);
    {
        auto locked = co_await lock_thread(chat->thread);
        locked->messages.push_back(fresh_context_notice());
    }
    // Called after the thread lock is released, so a watcher can lock the thread.
    notify_thread_watchers(chat->thread);
    // Released before the next batch runs, so the flag covers just the closing of the session and
    // the notice.
    chat->claim_running.store(false);
    co_await run_next_batch(std::move(chat));
}

}  // namespace palvenor::agent
