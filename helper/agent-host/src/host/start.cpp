/*
 * Builds the agent host and starts its long-lived tasks. `start_host` makes the agent state, host
 * state, jobs, relay and `Host` one from the other, and does all its waiting before the first task
 * is spawned. The relay is made before the `Host`, so its release callback finds the host through
 * a weak slot filled in later. The tasks end up in one list in the handle; their rounds, limits
 * and counters come from the start's inputs, and an empty round stands for the host's own.
 * `run_periodic` is the plain ticker loop, used here for the worktree clean-up.
 */
#include "helper/agent-host/src/host/start.h"

#include <asio/post.hpp>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/host/dispatch.h"
#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/host/open.h"
#include "helper/agent-host/src/host/tasks/catch_up.h"
#include "helper/agent-host/src/host/tasks/heartbeat.h"
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/turn/records.h"

namespace palvenor::agent {

// Only stores what it is given. The task parts, the catch-up's start time and `stop_writes` keep
// their defaults until `start_host` sets them.
std::shared_ptr<Host> host_new(RelayHandle relay, std::shared_ptr<PbClient> records,
                               std::shared_ptr<SessionAgent> session_agent, HostStateHandle host_state,
                               TurnJobsHandle jobs, std::shared_ptr<CreateBudget> create_budget,
                               AgentEventSender events, asio::any_io_executor executor) {
    auto host = std::make_shared<Host>();
    host->relay = std::move(relay);
    host->records = std::move(records);
    host->session_agent = std::move(session_agent);
    host->host_state = std::move(host_state);
    host->jobs = std::move(jobs);
    host->create_budget = std::move(create_budget);
    host->events = std::move(events);
    host->executor = std::move(executor);
    return host;
}

namespace {
Task<CapacityReport> report_capacity(AgentStateHandle agent, std::shared_ptr<HelperServices> context) {
    // Goes through the executor's queue once, so the status is not gathered inside the caller's
    // own step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    CapacityReport report;
    auto const status = agent_status(*agent);
    // A status without a numeric "running" under "capacity" counts as 0 running tasks.
    report.running = json::number(json::member_or_null(json::member_or_null(status, "capacity"), "running")).value_or(0);
    // Without helper services the limit and the count of other workspaces keep the report's
    // default values.
    if (context) {
        report.capacity = static_cast<double>(context->host_settings().task_limit);
        report.other_running = static_cast<double>(context->tasks_elsewhere());
    }
    co_return report;
}
}  // namespace

// The provider holds the agent state by shared pointer, so whoever keeps the provider keeps that
// state alive too.
CapacityProvider make_capacity_report(AgentStateHandle agent, std::shared_ptr<HelperServices> context) {
    // Each call takes its own references: the operation it returns outlives nothing of the callback.
    return [agent, context] { return report_capacity(agent, context); };
}

Task<std::string> read_user_language(PbClient& records, std::string user_id) {
    ListQuery query;
    // The user id is bound as a parameter and not pasted into the filter text, so quotes in it
    // cannot change the query.
    query.filter = pb_bind_filter("user = {:uid}", {{"uid", user_id}});
    query.fields = "id,locale";
    auto first = co_await pb_first(records, std::string("preferences"), std::move(query));
    if (first) {
        auto const locale = json::text_or_empty(*first, "locale");
        // A record with an empty locale counts as no record: "de" gives "de", while "" falls
        // through to "en".
        if (!locale.empty()) co_return std::string(locale);
    }
    co_return std::string("en");
}

// With a period of 20 s, AtOnce begins rounds at 0, 20 and 40 s; AfterPeriod spends the tick at 0
// first and begins at 20 s. An exception that leaves a round ends the loop.
Task<void> run_periodic(Clock::duration period, FirstRound first, std::function<Task<void>()> round,
                        std::atomic<std::uint64_t>* started) {
    Ticker ticker(period);
    if (first == FirstRound::AfterPeriod) co_await ticker.tick();  // the first tick comes at once
    for (;;) {
        co_await ticker.tick();
        // Counted before the round runs, so a round that fails or is aborted halfway is counted as
        // well.
        if (started) started->fetch_add(1);
        if (round) co_await round();
    }
}

namespace {

// What the safety-net tasks reach through the host: the relay's steps and the rounds the caller gave
// in place of the host's own.
void fill_task_parts(Host& host, HostRounds const& rounds) {
    // Must be done before the tasks are spawned: from then on these parts are read without a lock.
    auto& parts = host.task_parts;
    parts.kickoff_poll_round = rounds.kickoff_poll;
    parts.catch_up_round = rounds.catch_up;
    parts.relay_catch_up = [](HeldChatHandle chat, std::string id) { return relay_catch_up(std::move(chat), std::move(id)); };
    parts.expire_relayed_asks = [](HeldChatHandle chat) { return expire_relayed_asks(std::move(chat)); };
    parts.claim_relay_message = [](HeldChatHandle chat, std::string id) {
        return claim_relay_message(std::move(chat), std::move(id));
    };
}

// Hands out a bare pointer that does not keep the counts alive, so the caller of the start has to
// hold them as long as the tasks run. `task` is the task's number and must stay within 0 to 8.
std::atomic<std::uint64_t>* counter(std::shared_ptr<HostRoundCounts> const& counts, std::size_t task) {
    return counts ? &counts->started[task] : nullptr;
}

// A chat the workspace took away leaves the host's list (while the host is still there).
Task<void> release_held_chat(std::weak_ptr<Host> host, HeldChatHandle chat) {
    // The locked pointer keeps the host alive through the wait for the list. `chat` is held as
    // well, so its address cannot pass to a new chat before the comparison.
    if (auto held = host.lock()) co_await drop_held_chat(*held, chat.get());
}

// Steps 2 and 3: the agent state, as the session agent with the host context, with the settings'
// program paths.
AgentStateHandle build_agent_state(HostStartInputs const& inputs, AgentEventSender events, HostLimits const& limits) {
    auto agent = new_agent_state(inputs.agent_dir, std::move(events), limits.adapters);
    agent_with_shared(*agent, inputs.context);
    // Without services the default settings apply, whose program paths are all empty.
    auto const settings = inputs.context ? inputs.context->host_settings() : HostSettings{};
    // The paths are matched by position, and their order differs from that in `Programs`; a
    // swapped pair would still compile and hand one agent's path to another.
    set_tool_paths(*agent, AdapterPaths{settings.programs.claude_acp, settings.programs.codex_acp,
                                        settings.programs.antigravity_acp, settings.programs.cursor_cli,
                                        settings.programs.grok_cli});
    return agent;
}

// Step 10: the host jobs, through which the relay and the turns reach the workspace and the helper.
std::shared_ptr<JobsHandler> build_host_jobs(HostStartInputs const& inputs, AgentStateHandle const& agent,
                                             HostStateHandle const& host_state,
                                             std::shared_ptr<PresencePublisher> const& publisher) {
    JobsParts parts;
    parts.client = inputs.records;
    parts.settings = inputs.context;
    parts.presence = publisher;
    // The models come from the host state, which therefore has to exist before the jobs.
    parts.setup = host_state->models;
    // One agent state fills two roles: it is the adapters' state and also the session agent.
    parts.agents = agent;
    parts.session_agent = agent;
    parts.worktrees = inputs.worktrees;
    return host_jobs_new(std::move(parts));
}

// Steps 11 and 12: the status hub and the relay, whose chats find the host through `host_slot` once
// it is made.
RelayHandle build_relay(HostStartInputs const& inputs, std::string const& machine, std::string const& user,
                        std::string const& language, std::shared_ptr<JobsHandler> const& jobs,
                        AgentStateHandle const& agent, HostLimits const& limits,
                        std::shared_ptr<std::weak_ptr<Host>> const& host_slot, asio::any_io_executor const& ex) {
    // The hub asks for capacity through a callback, so each report reads the running count and the
    // settings afresh.
    auto hub = status_hub_new(make_capacity_report(agent, inputs.context));
    RelayOptions options;
    options.heartbeat = limits.heartbeat;
    options.flow = limits.flow;
    options.load_thread = [](ThreadHandle thread, std::string u) { return adopt_thread(std::move(thread), std::move(u)); };
    options.turn_record = [](HeldChatHandle const& chat) { return turn_tools_plan_json(chat->turn); };
    options.take_due_turn_notice = [](Turn& turn, Clock::time_point now) { take_due_turn_notice(turn, now); };
    // The settings are read at each call, so a changed ceiling counts without a restart; without
    // services the default ceiling applies.
    options.permission_ceiling = [services = inputs.context] {
        return services ? services->host_settings().permission_ceiling : HostSettings{}.permission_ceiling;
    };
    options.claim_relay = [](HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
        return claim_relay_task(std::move(chat), std::move(message), std::move(batch));
    };
    // The slot is read when a chat is released, not when this callback is made, because no host
    // exists yet at this point. It is weak since the host owns the relay, and a strong pointer
    // back would keep both alive for good. The callback cannot wait for the held list's lock, so
    // the removal runs detached.
    options.release_chat = [host_slot, ex](HeldChatHandle const& chat) {
        start_detached(ex, "held chat release", release_held_chat(*host_slot, chat));
    };
    return relay_new(inputs.device_id, machine, user, language, jobs, hub, std::move(options));
}

// Task 1: the agent-notification drain.
void start_notification_drain(HostHandle& handle, AgentEvents::Receiver events) {
    // The receiver is moved in, which leaves the drain as the queue's one reader. Spawned first,
    // it is also the first task to be aborted.
    auto drain = host_drain_parts(handle.host, handle.agent, std::move(events));
    handle.tasks.push_back(
        HostTask::spawn(handle.host->executor, forward_session_updates(std::move(drain)), "agent-notification drain"));
}

// Step 16 and task 2: the realtime feed on the five collections, drained into the dispatcher (or
// the caller's drain).
void start_realtime(HostHandle& handle, HostStartInputs& inputs, DispatchHooks const& hooks, HostLimits const& limits) {
    auto const& host = handle.host;
    auto const& ex = host->executor;
    std::vector<std::string> topics(std::begin(kRealtimeTopics), std::end(kRealtimeTopics));
    auto feed = spawn_realtime(ex, inputs.records, std::move(topics), limits.realtime);
    // The handle has to keep this: letting go of it stops the feed.
    handle.realtime = std::move(feed.first);
    auto events = std::move(feed.second);
    auto const& replaced = inputs.rounds.realtime_drain;
    // Only the chosen branch is evaluated, so the events and the filter are moved once, either
    // into the caller's drain or into the dispatcher.
    auto drain = replaced ? replaced(host, std::move(events), std::move(inputs.event_filter))
                          : drain_record_events(std::move(events),
                                                record_dispatch_new(host, hooks, std::move(inputs.event_filter), ex));
    handle.tasks.push_back(HostTask::spawn(ex, std::move(drain), "realtime drain"));
}

// Tasks 3 to 7: the landed-worktree clean-up, the idle sweep, the relay heartbeat, the
// unclaimed-kickoff poll and the missed-message catch-up.
void start_periodic_tasks(HostHandle& handle, HostStartInputs const& inputs, HostLimits const& limits) {
    auto const& host = handle.host;
    auto const& ex = host->executor;
    auto const& counts = inputs.round_counts;
    // The round below keeps its own copies of these parts and limits, because later rounds run
    // when this function and the start's inputs are gone.
    TeardownParts cleanup{handle.agent, inputs.records, inputs.worktrees};
    std::function<Task<void>()> round = [cleanup, l = limits.cleanup]() { return teardown_session_folders(cleanup, l); };
    handle.tasks.push_back(
        HostTask::spawn(ex, run_periodic(limits.cleanup.period, FirstRound::AtOnce, std::move(round), counter(counts, 3)),
                        "landed-worktree clean-up"));
    // The idle sweep has its own ticker: the first sweep one period after the start.
    handle.tasks.push_back(HostTask::spawn(ex, sweep_idle_sessions(host->host_state, handle.agent, limits.sweep), "idle sweep"));
    handle.tasks.push_back(HostTask::spawn(ex, relay_heartbeat_task(host, counter(counts, 5)), "relay heartbeat"));
    // Only the period is taken from the host's limits, 20 s by default here and 8 s for the
    // catch-up; any other limit of the two tasks keeps its own default.
    handle.tasks.push_back(
        HostTask::spawn(ex, kickoff_poll_task(host, KickoffPollLimits{.period = limits.kickoff_poll}, counter(counts, 6)),
                        "unclaimed-kickoff poll"));
    handle.tasks.push_back(
        HostTask::spawn(ex, catch_up_task(host, CatchUpLimits{.period = limits.catch_up}, counter(counts, 7)),
                        "missed-message catch-up"));
}

// Task 8: presence publishing, which also starts the immediate kickoff poll after a long gap.
void start_presence(HostHandle& handle, HostStartInputs& inputs, std::shared_ptr<PresencePublisher> publisher,
                    HostLimits const& limits) {
    PresenceTaskParts presence;
    presence.agent = handle.agent;
    presence.context = inputs.context;
    presence.host_state = handle.host->host_state;
    presence.publisher = std::move(publisher);
    // Moved out of the inputs, so nothing after this may use it there.
    presence.tool_overview = std::move(inputs.tool_overview);
    // Held weakly, so a poll asked for after the host is gone does nothing. `poll` is not checked
    // because `start_host` has already put the default in place of an empty one; calling an empty
    // function would throw.
    presence.poll_kickoffs_now = [poll = inputs.rounds.poll_kickoffs_now, weak = std::weak_ptr<Host>(handle.host)] {
        if (auto const h = weak.lock()) poll(h);
    };
    handle.tasks.push_back(HostTask::spawn(handle.host->executor,
                                           publish_presence(std::move(presence), limits.presence, counter(inputs.round_counts, 8)),
                                           "presence publishing"));
}

}  // namespace

Task<HostHandle> start_host(HostStartInputs inputs, HostLimits limits) {
    auto const ex = co_await asio::this_coro::executor;
    auto channel = AgentEvents::make();  // (no structured binding: g++ 12 mishandles them in coroutines)
    auto events = std::move(channel.first);
    auto events_rx = std::move(channel.second);
    // Empty inputs get the host's own parts before anything is built, since the jobs, the clean-up
    // and the presence task use them unchecked.
    if (!inputs.worktrees) inputs.worktrees = landed_worktrees();
    if (!inputs.rounds.poll_kickoffs_now) inputs.rounds.poll_kickoffs_now = spawn_kickoff_poll_now;
    // `events` is copied here and not moved: the `Host` made below needs the same sender for its
    // chats.
    auto agent = build_agent_state(inputs, events, limits);
    auto host_state = host_state_new(agent, inputs.records, inputs.context);

    // The session comes first because the language is looked up by its user, and the relay needs
    // both.
    auto const session = co_await pb_session(*inputs.records);
    auto language = co_await read_user_language(*inputs.records, session.user);
    set_host_language(*host_state, language);
    auto const machine = inputs.context ? inputs.context->machine_name() : std::string();
    auto publisher = presence_publisher_new(pb_presence_source(inputs.records), inputs.device_id, machine,
                                            inputs.app_kind, inputs.helper_id, limits.publisher);
    auto jobs = build_host_jobs(inputs, agent, host_state, publisher);
    // Still empty when the relay receives it; a chat released before the host is stored in it is
    // simply not looked up.
    auto host_slot = std::make_shared<std::weak_ptr<Host>>();
    auto relay = build_relay(inputs, machine, session.user, language, jobs, agent, limits, host_slot, ex);
    co_await refresh_agents_cache(*relay);  // the last wait: every task starts after it

    // Nothing waits from here to the end, so a start given up at one of the waits above has
    // spawned none of the handle's tasks.
    HostHandle handle;
    // The create budget is made once per host, and every chat opened later shares it.
    handle.host = host_new(relay, inputs.records, agent, host_state, jobs, std::make_shared<CreateBudget>(), events, ex);
    handle.host->stop_writes = limits.stop_writes;
    *host_slot = handle.host;
    handle.agent = agent;
    // This pointer shares ownership of the whole host but points at its held list, so the tray's
    // view keeps the host alive while it reads the list.
    handle.live = live_session_host(std::shared_ptr<HeldChatList>(handle.host, &handle.host->held), relay);
    auto const hooks = default_dispatch_hooks();
    fill_task_parts(*handle.host, inputs.rounds);
    // Taken from the clock in the task parts and set before the spawns below, so that the catch-up
    // finds a start time already in its first round.
    handle.host->catch_up.host_started = handle.host->task_parts.now_ms();
    start_notification_drain(handle, std::move(events_rx));
    start_realtime(handle, inputs, hooks, limits);
    start_periodic_tasks(handle, inputs, limits);
    // Comes last and takes the remaining reference to the publisher, which the jobs already share.
    start_presence(handle, inputs, std::move(publisher), limits);
    co_return handle;
}

}  // namespace palvenor::agent
