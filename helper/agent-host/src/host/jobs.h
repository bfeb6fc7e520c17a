#pragma once
// The host's record jobs as the relay reaches them: one thin, stateless request or local lookup per
// operation, with no retry and no cache. The host builds one object behind this interface and the
// turns' `TurnJobs` (turn/card_calls.h).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

using RecordList = std::vector<json::Value>;

class HostJobs {
public:
    virtual ~HostJobs() = default;
    // 1. GET the "ai_chat_sessions" record with fields "id,backend,relay_seen".
    virtual Task<PbResult> thread_record(std::string record_id) = 0;
    // 2. GET the "ai_chat_messages" record with fields "id,extra".
    virtual Task<PbResult> message_record(std::string record_id) = 0;
    // 3. PATCH the "ai_chat_sessions" record with `body`; the answer is dropped.
    virtual Task<std::expected<void, PbError>> patch_thread(std::string record_id, json::Value body) = 0;
    // 4. GET the "cards" record with fields "id,board".
    virtual Task<PbResult> card_record(std::string card_id) = 0;
    // 5. The remote of the board's one repository; empty when it has none, several, or on failure.
    virtual Task<std::string> board_repo_remote(std::string board_id) = 0;
    // 6. POST "/v1/agent-kickoffs/{id}/claim" with {"device": device}.
    virtual Task<PbResult> claim_kickoff(std::string kickoff_id, std::string device) = 0;
    // 7. POST "/v1/agent-kickoffs/{id}/defer" with {"reason": reason}.
    virtual Task<std::expected<void, PbError>> defer_kickoff(std::string kickoff_id, std::string reason) = 0;
    // 8. GET "/v1/agent-kickoffs/mine": its "items".
    virtual Task<std::expected<RecordList, PbError>> my_kickoffs() = 0;
    // 9. The user's threads active since `since`, newest first, one page of 50 ("id,backend").
    virtual Task<std::expected<RecordList, PbError>> recent_threads(std::string since) = 0;
    // 10. A thread's messages created since `since`, by "seq,created", one page of 200.
    virtual Task<std::expected<RecordList, PbError>> recent_messages(std::string thread_id, std::string since) = 0;
    // 11. GET "/api/user/agents" with `has_token` added; "agent list failed: {}" on failure.
    virtual Task<std::expected<RecordList, std::string>> user_agents() = 0;
    // 12. The user's desktops seen within the last 90 s, ordered.
    virtual Task<RecordList> live_desktops() = 0;
    // 13. {"claude", "codex", "antigravity", "cursor", "grok"}: whether each tool is linked here.
    virtual json::Value brand_switches() = 0;
    // 14. The id the workspace gave this computer's helper; empty when none.
    virtual std::string own_helper_id() = 0;
    // 15. The model ids known for the brand; empty when none.
    virtual std::vector<std::string> models_of_brand(std::string const& brand) = 0;
    // 16. Copies a workspace file into the session's "attachments" folder: the staged relative path.
    virtual Task<std::expected<std::string, std::string>> stage_attachments(std::string session_id, std::string file_path,
                                                                            std::string file_name) = 0;
    // 17. The local folder of a board's folder text, when one resolves.
    virtual Task<std::optional<std::filesystem::path>> task_folder(std::string board_id, std::string folder) = 0;
    // 18. POST "/v1/agent-changes/{id}/answer" with `body`.
    virtual Task<std::expected<void, PbError>> answer_change(std::string change_id, json::Value body) = 0;
};

using HostJobsHandle = std::shared_ptr<HostJobs>;

}  // namespace palvenor::agent
