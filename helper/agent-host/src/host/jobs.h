#pragma once
// The host's record jobs: one shared object over the records client, the helper's services, the host
// state and the agent state, through which the relay (`HostJobs`) and every turn (`TurnJobs`) reach
// the workspace.
//
// Only the jobs the host's start and the opening of held chats use are here so far.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/host/services.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/setup/state.h"
#include "helper/agent-host/src/turn/card_calls.h"
#include "platform/json.h"

namespace palvenor::agent {

class HostJobs {
public:
    virtual ~HostJobs() = default;
    // The "cards" record with the fields "id,board".
    virtual Task<std::expected<json::Value, PbError>> card_record(std::string card_id) = 0;
    // The user's agents from GET "/api/user/agents"; "agent list failed: {}" on failure.
    virtual Task<std::expected<std::vector<json::Value>, std::string>> user_agents() = 0;
};
using HostJobsHandle = std::shared_ptr<HostJobs>;

class HostJobsService final : public HostJobs, public TurnJobs {
public:
    HostJobsService(std::shared_ptr<PbClient> records, std::shared_ptr<HelperServices> context, HostStateHandle host_state,
                    AgentStateHandle agent)
        : m_records(std::move(records)), m_context(std::move(context)), m_host_state(std::move(host_state)),
          m_agent(std::move(agent)) {}

    Task<std::expected<json::Value, PbError>> card_record(std::string card_id) override;
    Task<std::expected<std::vector<json::Value>, std::string>> user_agents() override;

    Task<void> card_heartbeat(std::string card_id, std::string agent_id) override;
    Task<std::expected<json::Value, CallStatus>> post_kickoff_permission(std::string kickoff_id, json::Value body) override;
    Task<void> dismiss_card_question(std::string card_id, std::string question_id) override;
    Task<void> teardown_task(std::string task) override;
    Task<std::expected<void, CallStatus>> report_task_usage(std::string card_id, json::Value record) override;
    Task<std::string> billing_kind(std::string brand) override;

private:
    std::shared_ptr<PbClient> m_records;
    std::shared_ptr<HelperServices> m_context;
    HostStateHandle m_host_state;
    AgentStateHandle m_agent;
};

std::shared_ptr<HostJobsService> host_jobs_new(std::shared_ptr<PbClient> records, std::shared_ptr<HelperServices> context,
                                               HostStateHandle host_state, AgentStateHandle agent);

}  // namespace palvenor::agent
