#include "helper/agent-host/src/host/start.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/host/heartbeat.h"
#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/relay/threads.h"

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
            asio::co_spawn(ex, [](AgentStateHandle s) -> Task<void> { co_await stop_all_adapters(*s); }(agent),
                           asio::detached);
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

HostTask HostTask::spawn(asio::any_io_executor ex, Task<void> task) {
    HostTask out;
    out.m_state = std::make_shared<State>();
    out.m_state->executor = ex;
    auto state = out.m_state;
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) { state->done = true; }));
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

// Task 1: the agent-notification drain over the host's held chats.
// It holds the host: the drain reads the host's list of held chats.
Task<void> notification_drain(std::shared_ptr<Host> host, DrainParts parts) {
    co_await forward_session_updates(std::move(parts));
    host.reset();
}

// Task 2 while no dispatcher is given: the feed's events are taken and dropped.
Task<void> drop_realtime_events(Channel<RealtimeEvent>::Receiver events) {
    while (co_await events.receive()) {
    }
}

std::atomic<std::uint64_t>* counter(std::shared_ptr<HostRoundCounts> const& counts, std::size_t task) {
    return counts ? &counts->started[task] : nullptr;
}

// A periodic task whose round is one of the given host rounds (or nothing while none is given).
Task<void> host_round_task(Clock::duration period, FirstRound first, std::function<Task<void>(std::shared_ptr<Host>)> round,
                           std::shared_ptr<Host> host, std::atomic<std::uint64_t>* started) {
    std::function<Task<void>()> bound;
    if (round) bound = [round, host]() { return round(host); };
    co_await run_periodic(period, first, std::move(bound), started);
}

}  // namespace

Task<std::expected<HostHandle, std::string>> start_host(HostStartInputs inputs, HostLimits limits) {
    auto const ex = co_await asio::this_coro::executor;
    auto [events, events_rx] = AgentEvents::make();
    // The notification drain takes the receiving end here once it is there; until then the adapters'
    // notifications are dropped.
    auto agent = new_agent_state(inputs.agent_dir, events, limits.adapters);
    agent->services = inputs.context;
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
    auto jobs = host_jobs_new(std::move(parts));
    auto hub = status_hub_new(make_capacity_report(agent, inputs.context));
    RelayOptions relay_options;
    relay_options.heartbeat = limits.heartbeat;
    auto relay = relay_new(inputs.device_id, machine, session.user, language, jobs, hub, std::move(relay_options));
    co_await refresh_agents_cache(*relay);

    auto host = host_new(relay, inputs.records, agent, host_state, jobs, std::make_shared<CreateBudget>(), events, ex);

    HostHandle handle;
    handle.host = host;
    handle.agent = agent;
    auto const& counts = inputs.round_counts;
    auto& rounds = inputs.rounds;

    // 1. The agent-notification drain.
    {
        DrainParts drain;
        drain.events = std::move(events_rx);
        drain.agent_state = agent;
        drain.chats = &host->held;
        drain.agent = agent;
        drain.route = [weak = std::weak_ptr<AgentState>(agent)](json::Value const& params) {
            auto const state = weak.lock();
            return state ? route_session_update(*state, params) : params;
        };
        handle.tasks.push_back(HostTask::spawn(ex, notification_drain(host, std::move(drain))));
    }
    // The realtime feed, on the five collections.
    std::vector<std::string> topics(std::begin(kRealtimeTopics), std::end(kRealtimeTopics));
    auto [feed, feed_events] = spawn_realtime(ex, inputs.records, std::move(topics), limits.realtime);
    handle.realtime = std::move(feed);
    // 2. The realtime drain into the dispatcher.
    if (rounds.realtime_drain)
        handle.tasks.push_back(
            HostTask::spawn(ex, rounds.realtime_drain(host, std::move(feed_events), std::move(inputs.event_filter))));
    else
        handle.tasks.push_back(HostTask::spawn(ex, drop_realtime_events(std::move(feed_events))));
    // 3. The landed-worktree clean-up.
    {
        CleanupParts cleanup{agent, inputs.records, inputs.worktrees ? inputs.worktrees : landed_worktrees()};
        std::function<Task<void>()> round = [cleanup, l = limits.cleanup]() { return sweep_landed_pass(cleanup, l); };
        handle.tasks.push_back(
            HostTask::spawn(ex, run_periodic(limits.cleanup.period, FirstRound::AtOnce, std::move(round), counter(counts, 3))));
    }
    // 4. The idle sweep (its own ticker: the first sweep one period after the start).
    handle.tasks.push_back(HostTask::spawn(ex, sweep_idle_sessions(host_state, agent, limits.sweep)));
    // 5. The relay heartbeat.
    {
        std::function<Task<void>()> round = [host]() { return relay_heartbeat_round(host); };
        handle.tasks.push_back(HostTask::spawn(
            ex, run_periodic(host->relay->options.heartbeat.period, FirstRound::AtOnce, std::move(round), counter(counts, 5))));
    }
    // 6. The unclaimed-kickoff poll.
    handle.tasks.push_back(HostTask::spawn(
        ex, host_round_task(limits.kickoff_poll, FirstRound::AtOnce, rounds.kickoff_poll, host, counter(counts, 6))));
    // 7. The missed-message catch-up.
    handle.tasks.push_back(HostTask::spawn(
        ex, host_round_task(limits.catch_up, FirstRound::AfterPeriod, rounds.catch_up, host, counter(counts, 7))));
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
        handle.tasks.push_back(HostTask::spawn(ex, publish_presence(std::move(presence), std::move(presence_limits), started)));
    }
    co_return std::expected<HostHandle, std::string>(std::move(handle));
}

Task<void> stop_host(HostHandle handle) {
    for (auto& task : handle.tasks) task.abort();
    if (handle.agent) mark_host_stopped(*handle.agent);  // a fetch or a push still running starts none
    if (handle.agent) co_await stop_all_adapters(*handle.agent);
}

}  // namespace palvenor::agent
