#include "helper/agent-host/src/host/start.h"

#include <asio/post.hpp>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/host/tasks/catch_up.h"
#include "helper/agent-host/src/host/dispatch.h"
#include "helper/agent-host/src/host/tasks/heartbeat.h"
#include "helper/agent-host/src/host/tasks/kickoff_poll.h"
#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/host/open.h"
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/turn/records.h"

namespace palvenor::agent {
namespace {

// Takes every adapter out of the table and kills and reaps its process group at once, when the table
// is free; otherwise (a task is inside it) the stop is left to the host's runtime.
void kill_adapters_now(AgentStateHandle const& agent, asio::any_io_executor const& ex) {
    std::vector<AdapterHandle> adapters;
    if (auto guard = agent->adapter_lock.try_lock()) {
        adapters = take_all_adapters(*agent);
    } else {
        if (ex)
            start_detached(ex, "adapter stop",
                           [](AgentStateHandle s) -> Task<void> { co_await stop_all_adapters(*s); }(agent));
        return;
    }
    for (auto& adapter : adapters)
        if (adapter->process.pid() > 0 && !adapter->process.reaped()) adapter->process.kill_and_reap();
}

}  // namespace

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

// ---- Tasks --------------------------------------------------------------------------------------

HostTask& HostTask::operator=(HostTask&& other) noexcept {
    if (this != &other) {
        abort();
        m_state = std::move(other.m_state);
    }
    return *this;
}

HostTask HostTask::spawn(asio::any_io_executor ex, Task<void> task, std::string_view name) {
    HostTask out;
    out.m_state = std::make_shared<State>();
    out.m_state->executor = ex;
    auto state = out.m_state;
    start_detached(ex, name, std::move(task),
                   {.stop = state->signal.slot(), .ended = [state] { state->done = true; }});
    return out;
}

void HostTask::abort() {
    if (!m_state || m_state->done) return;
    asio::post(m_state->executor, [s = m_state] {
        if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool HostTask::finished() const { return !m_state || m_state->done; }

HostHandle::~HostHandle() {
    for (auto& task : tasks) task.abort();
    if (agent) mark_host_stopped(*agent);
    if (agent) kill_adapters_now(agent, host ? host->executor : asio::any_io_executor());
    host.reset();
    agent.reset();
    tasks.clear();
    realtime.reset();
}

// ---- Start and stop -----------------------------------------------------------------------------

namespace {
Task<CapacityReport> report_capacity(AgentStateHandle agent, std::shared_ptr<HelperServices> context) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    CapacityReport report;
    auto const status = agent_status(*agent);
    report.running = json::number(json::member_or_null(json::member_or_null(status, "capacity"), "running")).value_or(0);
    if (context) {
        report.capacity = static_cast<double>(context->host_settings().task_limit);
        report.other_running = static_cast<double>(context->tasks_elsewhere());
    }
    co_return report;
}
}  // namespace

CapacityProvider make_capacity_report(AgentStateHandle agent, std::shared_ptr<HelperServices> context) {
    // Each call takes its own references: the operation it returns outlives nothing of the callback.
    return [agent, context] { return report_capacity(agent, context); };
}

Task<std::string> read_user_language(PbClient& records, std::string user_id) {
    ListQuery query;
    query.filter = pb_bind_filter("user = {:uid}", {{"uid", user_id}});
    query.fields = "id,locale";
    auto first = co_await pb_first(records, std::string("preferences"), std::move(query));
    if (first) {
        auto const locale = json::text_or_empty(*first, "locale");
        if (!locale.empty()) co_return std::string(locale);
    }
    co_return std::string("en");
}

Task<void> run_periodic(Clock::duration period, FirstRound first, std::function<Task<void>()> round,
                        std::atomic<std::uint64_t>* started) {
    Ticker ticker(period);
    if (first == FirstRound::AfterPeriod) co_await ticker.tick();  // the first tick comes at once
    for (;;) {
        co_await ticker.tick();
        if (started) started->fetch_add(1);
        if (round) co_await round();
    }
}

namespace {

// What the safety-net tasks reach through the host: the dispatcher, the relay's steps and the
// rounds the caller gave in place of the host's own.
void fill_task_parts(Host& host, DispatchHooks const& hooks, HostRounds const& rounds) {
    auto& parts = host.task_parts;
    parts.kickoff_poll_round = rounds.kickoff_poll;
    parts.catch_up_round = rounds.catch_up;
    parts.dispatch = [hooks](HostHandlePtr h, std::string collection, std::string action, json::Value record) {
        return handle_record_event(std::move(h), hooks, std::move(collection), std::move(action), std::move(record));
    };
    parts.relay_catch_up = [](HeldChatHandle chat, std::string id) { return relay_catch_up(std::move(chat), std::move(id)); };
    parts.expire_relayed_asks = [](HeldChatHandle chat) { return expire_relayed_asks(std::move(chat)); };
    parts.claim_relay_message = [](HeldChatHandle chat, std::string id) {
        return claim_relay_message(std::move(chat), std::move(id));
    };
}

std::atomic<std::uint64_t>* counter(std::shared_ptr<HostRoundCounts> const& counts, std::size_t task) {
    return counts ? &counts->started[task] : nullptr;
}

}  // namespace

namespace {

// A chat the workspace took away leaves the host's list (while the host is still there).
Task<void> release_held_chat(std::weak_ptr<Host> host, HeldChatHandle chat) {
    if (auto held = host.lock()) co_await drop_held_chat(*held, chat.get());
}

}  // namespace

Task<std::expected<HostHandle, Error>> start_host(HostStartInputs inputs, HostLimits limits) {
    auto const ex = co_await asio::this_coro::executor;
    auto channel = AgentEvents::make();  // (no structured binding: g++ 12 mishandles them in coroutines)
    auto events = std::move(channel.first);
    auto events_rx = std::move(channel.second);
    auto agent = new_agent_state(inputs.agent_dir, events, limits.adapters);
    agent_with_shared(*agent, inputs.context);
    auto const settings = inputs.context ? inputs.context->host_settings() : HostSettings{};
    set_tool_paths(*agent, AdapterPaths{settings.programs.claude_acp, settings.programs.codex_acp,
                                        settings.programs.antigravity_acp, settings.programs.cursor_cli,
                                        settings.programs.grok_cli});
    auto host_state = host_state_new(agent, inputs.records, inputs.context);

    auto const session = co_await pb_session(*inputs.records);
    auto language = co_await read_user_language(*inputs.records, session.user);
    set_host_language(*host_state, language);
    auto const machine = inputs.context ? inputs.context->machine_name() : std::string();
    auto publisher = presence_publisher_new(pb_presence_source(inputs.records), inputs.device_id, machine,
                                            inputs.app_kind, inputs.helper_id, limits.publisher);

    JobsParts parts;
    parts.client = inputs.records;
    parts.settings = inputs.context;
    parts.presence = publisher;
    parts.setup = host_state->models;
    parts.agents = agent;
    parts.session_agent = agent;
    auto const worktrees = inputs.worktrees ? inputs.worktrees : landed_worktrees();
    parts.worktrees = worktrees;
    auto jobs = host_jobs_new(std::move(parts));
    auto hub = status_hub_new(make_capacity_report(agent, inputs.context));
    RelayOptions relay_options;
    relay_options.heartbeat = limits.heartbeat;
    relay_options.flow = limits.flow;
    relay_options.load_thread = [](ThreadHandle thread, std::string user) { return adopt_thread(std::move(thread), std::move(user)); };
    relay_options.turn_record = [](HeldChatHandle const& chat) { return turn_tools_plan_json(chat->turn); };
    relay_options.take_due_turn_notice = [](Turn& turn, Clock::time_point now) { take_due_turn_notice(turn, now); };
    relay_options.permission_ceiling = [services = inputs.context] {
        return services ? services->host_settings().permission_ceiling : HostSettings{}.permission_ceiling;
    };
    relay_options.claim_relay = [](HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
        return claim_relay_task(std::move(chat), std::move(message), std::move(batch));
    };
    // The host is made after its relay: the release finds it through this slot.
    auto host_slot = std::make_shared<std::weak_ptr<Host>>();
    relay_options.release_chat = [host_slot, ex](HeldChatHandle const& chat) {
        start_detached(ex, "held chat release", release_held_chat(*host_slot, chat));
    };
    auto relay = relay_new(inputs.device_id, machine, session.user, language, jobs, hub, std::move(relay_options));
    co_await refresh_agents_cache(*relay);

    auto host = host_new(relay, inputs.records, agent, host_state, jobs, std::make_shared<CreateBudget>(), events, ex);
    *host_slot = host;

    HostHandle handle;
    handle.host = host;
    handle.agent = agent;
    handle.live = live_session_host(std::shared_ptr<HeldChatList>(host, &host->held), host->relay);
    auto const& counts = inputs.round_counts;
    auto& rounds = inputs.rounds;
    if (!rounds.poll_kickoffs_now) rounds.poll_kickoffs_now = spawn_kickoff_poll_now;
    auto const hooks = default_dispatch_hooks();
    fill_task_parts(*host, hooks, rounds);

    // 1. The agent-notification drain.
    {
        auto drain = host_drain_parts(host, agent, std::move(events_rx));
        handle.tasks.push_back(HostTask::spawn(ex, forward_session_updates(std::move(drain)), "agent-notification drain"));
    }
    // The realtime feed, on the five collections.
    std::vector<std::string> topics(std::begin(kRealtimeTopics), std::end(kRealtimeTopics));
    auto feed = spawn_realtime(ex, inputs.records, std::move(topics), limits.realtime);
    handle.realtime = std::move(feed.first);
    auto feed_events = std::move(feed.second);
    // 2. The realtime drain into the dispatcher.
    if (rounds.realtime_drain)
        handle.tasks.push_back(
            HostTask::spawn(ex, rounds.realtime_drain(host, std::move(feed_events), std::move(inputs.event_filter)),
                            "realtime drain"));
    else
        handle.tasks.push_back(HostTask::spawn(
            ex, drain_record_events(std::move(feed_events), record_dispatch_new(host, hooks, std::move(inputs.event_filter), ex)),
            "realtime drain"));
    // 3. The landed-worktree clean-up.
    {
        TeardownParts cleanup{agent, inputs.records, worktrees};
        std::function<Task<void>()> round = [cleanup, l = limits.cleanup]() { return teardown_session_folders(cleanup, l); };
        handle.tasks.push_back(
            HostTask::spawn(ex, run_periodic(limits.cleanup.period, FirstRound::AtOnce, std::move(round), counter(counts, 3)),
                            "landed-worktree clean-up"));
    }
    // 4. The idle sweep (its own ticker: the first sweep one period after the start).
    handle.tasks.push_back(HostTask::spawn(ex, sweep_idle_sessions(host_state, agent, limits.sweep), "idle sweep"));
    // 5. The relay heartbeat.
    handle.tasks.push_back(HostTask::spawn(ex, relay_heartbeat_task(host, counter(counts, 5)), "relay heartbeat"));
    // 6. The unclaimed-kickoff poll.
    handle.tasks.push_back(
        HostTask::spawn(ex, kickoff_poll_task(host, KickoffPollLimits{.period = limits.kickoff_poll}, counter(counts, 6)),
                        "unclaimed-kickoff poll"));
    // 7. The missed-message catch-up.
    handle.tasks.push_back(
        HostTask::spawn(ex, catch_up_task(host, CatchUpLimits{.period = limits.catch_up}, counter(counts, 7)),
                        "missed-message catch-up"));
    // 8. Presence publishing.
    {
        PresenceTaskParts presence;
        presence.agent = agent;
        presence.context = inputs.context;
        presence.host_state = host_state;
        presence.publisher = publisher;
        presence.tool_overview = std::move(inputs.tool_overview);
        if (rounds.poll_kickoffs_now)
            presence.poll_kickoffs_now = [poll = rounds.poll_kickoffs_now, weak = std::weak_ptr<Host>(host)] {
                if (auto const h = weak.lock()) poll(h);
            };
        auto* started = counter(counts, 8);
        auto presence_limits = limits.presence;
        handle.tasks.push_back(HostTask::spawn(ex, publish_presence(std::move(presence), std::move(presence_limits), started),
                                               "presence publishing"));
    }
    co_return std::expected<HostHandle, Error>(std::move(handle));
}

Task<void> stop_host(HostHandle handle) {
    for (auto& task : handle.tasks) task.abort();
    if (handle.agent) mark_host_stopped(*handle.agent);  // a fetch or a push still running starts none
    if (handle.agent) co_await stop_all_adapters(*handle.agent);
}

}  // namespace palvenor::agent
