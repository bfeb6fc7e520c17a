#pragma once
// The host's jobs: the one place through which the relay (`HostJobs`, relay/host_jobs.h) and the turns
// (`TurnJobs`, turn/card_calls.h) reach the workspace and the host's own state. Every job is one
// request (the catch-up's reads a few) or one local lookup, with no retry and no cache of its own; only
// the usage report and the thread list's later reads log a failure. The object is built once at the host's
// start, is read-only afterwards, and may be called from any task at any time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/lane/landed.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/presence.h"
#include "helper/agent-host/src/relay/host_jobs.h"
#include "helper/agent-host/src/relay/staging.h"
#include "helper/agent-host/src/setup/brand_models.h"
#include "helper/agent-host/src/turn/card_calls.h"
#include "platform/json.h"

namespace palvenor::agent {

// What the jobs object reaches.
struct JobsParts {
    std::shared_ptr<PbClient> client;
    std::shared_ptr<HelperServices> settings;
    std::shared_ptr<PresencePublisher> presence;
    std::shared_ptr<BrandModelTable> setup;       // the task-setup state's model table
    std::shared_ptr<AgentState> agents;           // its session table gives the working folders
    std::shared_ptr<SessionAgent> session_agent;  // closes task sessions
    std::shared_ptr<LandedWorktrees> worktrees;   // the worktree side of task teardown; null: none removed
    StagingLimits staging;
};

// Both interfaces over one object.
class JobsHandler final : public HostJobs, public TurnJobs {
public:
    explicit JobsHandler(JobsParts parts) : m_parts(std::move(parts)) {}

    Task<std::expected<json::Value, PbError>> thread_record(std::string record_id) override;
    Task<std::expected<json::Value, PbError>> message_record(std::string record_id) override;
    Task<std::expected<void, PbError>> patch_thread(std::string record_id, json::Value body) override;
    Task<std::expected<json::Value, PbError>> card_record(std::string card_id) override;
    Task<std::string> board_repo_remote(std::string board_id) override;
    Task<std::expected<json::Value, PbError>> claim_kickoff(std::string kickoff_id, std::string device_id) override;
    Task<std::expected<void, PbError>> defer_kickoff(std::string kickoff_id, std::string reason) override;
    Task<std::expected<Records, PbError>> my_kickoffs() override;
    Task<std::expected<ThreadList, PbError>> recent_threads(std::string since) override;
    Task<std::expected<Records, PbError>> recent_messages(std::string thread_record_id, std::string since) override;
    Task<std::expected<Records, Error>> user_agents() override;
    Task<Records> live_desktops() override;
    Task<Records> listed_desktops() override;
    json::Value brand_switches() override;
    std::string own_helper_id() override;
    std::vector<std::string> models_of_brand(std::string brand) override;
    Task<std::expected<std::string, Error>> stage_attachments(std::string session_id, std::string file_path,
                                                              std::string file_name) override;
    Task<std::optional<std::filesystem::path>> task_folder(std::string board_id, std::string folder_text) override;
    Task<std::expected<void, PbError>> answer_change(std::string change_id, json::Value body) override;
    Task<std::expected<void, PbError>> patch_message(std::string record_id, json::Value body) override;
    Task<std::expected<void, PbError>> patch_messages(std::vector<std::pair<std::string, json::Value>> updates) override;

    Task<void> card_heartbeat(std::string card_id, std::string agent_id) override;
    Task<std::expected<json::Value, CallStatus>> post_kickoff_permission(std::string kickoff_id,
                                                                         json::Value body) override;
    Task<void> dismiss_card_question(std::string card_id, std::string question_id) override;
    std::optional<KeepAwakeHold> hold_awake() override;
    // Task teardown of the folder's repository; after a turn, of the session's working folder.
    Task<void> teardown_task(std::string folder) override;
    Task<void> after_turn(std::string cwd) override;
    Task<std::expected<void, CallStatus>> report_task_usage(std::string card_id, json::Value record) override;
    Task<std::string> billing_kind(std::string brand) override;

private:
    JobsParts const m_parts;
    asio::thread_pool m_pool{1};    // the file-system and git work of task_folder; the keep-awake's without agents
    asio::thread_pool m_probes{1};  // the billing kind's file reads and status command
};

std::shared_ptr<JobsHandler> host_jobs_new(JobsParts parts);

// The catch-up's reads of the workspace (`HostJobs` operations 9 and 10) over a records client, for
// the user of its session. A thread's messages are read whole, page after page.
inline constexpr std::uint32_t kRecentMessagesPage = 200;
Task<std::expected<ThreadList, PbError>> read_recent_threads(PbClient& client, std::string since);
Task<std::expected<Records, PbError>> read_recent_messages(PbClient& client, std::string thread_record_id,
                                                           std::string since);

}  // namespace palvenor::agent
