#include "helper/agent-host/src/host/jobs.h"

#include <fmt/format.h>

namespace palvenor::agent {

std::shared_ptr<HostJobsService> host_jobs_new(std::shared_ptr<PbClient> records, std::shared_ptr<HelperServices> context,
                                               HostStateHandle host_state, AgentStateHandle agent) {
    return std::make_shared<HostJobsService>(std::move(records), std::move(context), std::move(host_state),
                                             std::move(agent));
}

Task<std::expected<json::Value, PbError>> HostJobsService::card_record(std::string card_id) {
    co_return co_await pb_get(*m_records, std::string("cards"), std::move(card_id), std::string("id,board"));
}

Task<std::expected<std::vector<json::Value>, std::string>> HostJobsService::user_agents() {
    auto answer = co_await pb_get_path(*m_records, std::string("/api/user/agents"));
    if (!answer) co_return std::unexpected(fmt::format("agent list failed: {}", pb_error_text(answer.error())));
    std::vector<json::Value> agents;
    if (auto const* list = json::member(*answer, "agents"); list && list->is_array())
        for (auto const& agent : *list)
            if (!json::member_or_null(agent, "id").is_number()) agents.push_back(agent);
    co_return agents;
}

Task<void> HostJobsService::card_heartbeat(std::string card_id, std::string agent_id) {
    co_await agent::card_heartbeat(*m_records, std::move(card_id), std::move(agent_id));
}

Task<std::expected<json::Value, CallStatus>> HostJobsService::post_kickoff_permission(std::string kickoff_id,
                                                                                     json::Value body) {
    co_return co_await agent::post_kickoff_permission(*m_records, std::move(kickoff_id), std::move(body));
}

Task<void> HostJobsService::dismiss_card_question(std::string card_id, std::string question_id) {
    co_await agent::dismiss_card_question(*m_records, std::move(card_id), std::move(question_id));
}

Task<void> HostJobsService::teardown_task(std::string) { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task<std::expected<void, CallStatus>> HostJobsService::report_task_usage(std::string card_id, json::Value record) {
    co_return co_await agent::report_task_usage(*m_records, std::move(card_id), std::move(record));
}

Task<std::string> HostJobsService::billing_kind(std::string) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::string();
}

}  // namespace palvenor::agent
