#include "helper/agent-host/src/setup/overview.h"

#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/tools/signin.h"

namespace palvenor::agent {

Task<json::Value> tool_overview(std::shared_ptr<HelperServices> context, AgentState& agent, Fresh fresh) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (fresh == Fresh::Yes) forget_tool_probes();
    auto const settings = context ? context->host_settings() : HostSettings{};
    json::Value overview = agent_status(agent);
    if (!overview.is_object()) overview = json::Value::object();
    if (!overview["capacity"].is_object()) overview["capacity"] = json::Value::object();
    overview["capacity"]["limit"] = settings.task_limit;
    for (auto const* key : {"brands", "installers", "clis", "vendor_auth"}) overview[key] = json::Value::object();
    auto const& l = settings.linked;
    overview["linked"] = json::Value{{"claude", l.claude}, {"codex", l.codex}, {"antigravity", l.antigravity},
                                     {"cursor", l.cursor}, {"grok", l.grok}};
    for (auto const* key : {"accounts", "requirements"}) overview[key] = json::Value::object();
    bool const holding = context ? context->awake_holding() : false;
    overview["away"] = json::Value{{"autostart", false}, {"keeps_running", false},
                                   {"keep_awake", settings.keep_awake}, {"holding", holding}};
    co_return overview;
}

}  // namespace palvenor::agent
