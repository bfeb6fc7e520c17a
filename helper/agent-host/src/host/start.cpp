#include "helper/agent-host/src/host/start.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "helper/agent-host/src/agent/adapters/status.h"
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

    JobsParts parts;
    parts.client = inputs.records;
    parts.settings = inputs.context;
    parts.setup = host_state->models;
    parts.agents = agent;
    parts.session_agent = agent;
    auto jobs = host_jobs_new(std::move(parts));
    auto hub = status_hub_new(make_capacity_report(agent, inputs.context));
    auto relay = relay_new(inputs.device_id, machine, session.user, language, jobs, hub);
    co_await refresh_agents_cache(*relay);

    auto host = host_new(relay, inputs.records, agent, host_state, jobs, std::make_shared<CreateBudget>(), events, ex);

    HostHandle handle;
    handle.host = host;
    handle.agent = agent;
    handle.tasks.push_back(HostTask::spawn(ex, sweep_idle_sessions(host_state, agent, limits.sweep)));
    co_return std::expected<HostHandle, std::string>(std::move(handle));
}

Task<void> stop_host(HostHandle handle) {
    for (auto& task : handle.tasks) task.abort();
    if (handle.agent) co_await stop_all_adapters(*handle.agent);
}

}  // namespace palvenor::agent
