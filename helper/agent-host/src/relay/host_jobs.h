#pragma once
// What the relay asks of the host's jobs (host/jobs.h): each job is one request to the workspace (or
// the few reads its comment names) or one local lookup, with no retry and no cache of its own.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

using Records = std::vector<json::Value>;

// The user's threads active lately, and whether the list may lack some (a read after the first failed).
struct ThreadList {
    Records threads;
    bool partial = false;
};

class HostJobs {
public:
    virtual ~HostJobs() = default;
    // 1. The "ai_chat_sessions" record with fields "id,backend,relay_seen".
    virtual Task<std::expected<json::Value, PbError>> thread_record(std::string record_id) = 0;
    // 2. The "ai_chat_messages" record with fields "id,extra".
    virtual Task<std::expected<json::Value, PbError>> message_record(std::string record_id) = 0;
    // 3. PATCH of the "ai_chat_sessions" record; the answer is dropped.
    virtual Task<std::expected<void, PbError>> patch_thread(std::string record_id, json::Value body) = 0;
    // 4. The "cards" record with fields "id,board".
    virtual Task<std::expected<json::Value, PbError>> card_record(std::string card_id) = 0;
    // 5. The board's one repository's "remote_url"; "" for none, several, or any failure.
    virtual Task<std::string> board_repo_remote(std::string board_id) = 0;
    // 6. POST "/v1/agent-kickoffs/{id}/claim" with {"device"}: the answer.
    virtual Task<std::expected<json::Value, PbError>> claim_kickoff(std::string kickoff_id, std::string device_id) = 0;
    // 7. POST "/v1/agent-kickoffs/{id}/defer" with {"reason"}.
    virtual Task<std::expected<void, PbError>> defer_kickoff(std::string kickoff_id, std::string reason) = 0;
    // 8. GET "/v1/agent-kickoffs/mine": its "items" (none when not an array).
    virtual Task<std::expected<Records, PbError>> my_kickoffs() = 0;
    // 9. The user's threads active since then, newest first, at most 50, then those of the person's
    // messages made or written since then that are not among them (at most 200 messages looked at), whatever
    // their `last_active`; fields "id,backend,relay_seen". Only a failure of the first read fails it: when
    // one of the two reads after it fails, the threads of the first are the answer, marked partial.
    virtual Task<std::expected<ThreadList, PbError>> recent_threads(std::string since) = 0;
    // 10. Every message of the thread created or updated since then, by "seq,created", read page after
    // page (200 to a page); a failure of any page fails it.
    virtual Task<std::expected<Records, PbError>> recent_messages(std::string thread_record_id, std::string since) = 0;
    // 11. GET "/api/user/agents": the agents with a text id, each with "has_token"; or
    // "agent list failed: {e}".
    virtual Task<std::expected<Records, Error>> user_agents() = 0;
    // 12. The user's desktops seen lately (the presence publisher's live devices).
    virtual Task<Records> live_desktops() = 0;
    // 13. {"claude", "codex", "antigravity", "cursor", "grok"}: whether each tool is linked here.
    virtual json::Value brand_switches() = 0;
    // 14. The helper id the workspace gave this computer ("" for none).
    virtual std::string own_helper_id() = 0;
    // 15. The models the brand's adapter offered, from the shared model table.
    virtual std::vector<std::string> models_of_brand(std::string brand) = 0;
    // 16. Copies a workspace file into the session's "attachments" folder: the staged relative path.
    virtual Task<std::expected<std::string, Error>> stage_attachments(std::string session_id,
                                                                      std::string file_path,
                                                                      std::string file_name) = 0;
    // 17. The task's local folder for the board's folder text, when it resolves here.
    virtual Task<std::optional<std::filesystem::path>> task_folder(std::string board_id, std::string folder_text) = 0;
    // 18. POST "/v1/agent-changes/{id}/answer" with the body.
    virtual Task<std::expected<void, PbError>> answer_change(std::string change_id, json::Value body) = 0;
    // 19. PATCH of the "ai_chat_messages" record; the answer is dropped.
    virtual Task<std::expected<void, PbError>> patch_message(std::string record_id, json::Value body) = 0;
    // 20. Every one of the user's desktops the presence lists, however long ago each was seen (the
    // presence publisher's listed devices).
    virtual Task<Records> listed_desktops() = 0;
    // 21. One batch of PATCHes of "ai_chat_messages" records (record id, body), in order, all or none;
    // the answer is dropped.
    virtual Task<std::expected<void, PbError>> patch_messages(std::vector<std::pair<std::string, json::Value>> updates) = 0;
};

using HostJobsHandle = std::shared_ptr<HostJobs>;

}  // namespace palvenor::agent
