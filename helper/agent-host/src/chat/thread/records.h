#pragma once
// The chat threads' one door to the workspace: the "ai_chat_sessions" and "ai_chat_messages" records
// they read and write. Adopting and the chat sync call nothing else; the records client stands behind
// it in the agent host, and tests may put a stand-in there.
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

inline constexpr std::string_view kSessionsCollection = "ai_chat_sessions";
inline constexpr std::string_view kMessagesCollection = "ai_chat_messages";
// One page of recent sessions; a session's messages are listed whole, page after page (pb_list_all).
inline constexpr std::uint32_t kRecentSessionsPage = 20;

template <class T>
using RecordsResult = std::expected<T, PbError>;

class ChatRecords {
public:
    virtual ~ChatRecords() = default;
    // The first page (20) of sessions matching the bound filter, the most recently active first.
    virtual Task<RecordsResult<std::vector<json::Value>>> recent_sessions(std::string filter) = 0;
    // Every message record of the session in "seq,created" order, read in pages of 500.
    virtual Task<RecordsResult<std::vector<json::Value>>> session_messages(std::string session_id) = 0;
    // One record with the fields listed (comma-separated).
    virtual Task<RecordsResult<json::Value>> read_record(std::string collection, std::string id, std::string fields) = 0;
    virtual Task<RecordsResult<json::Value>> create_record(std::string collection, json::Value body) = 0;
    virtual Task<RecordsResult<json::Value>> update_record(std::string collection, std::string id,
                                                           json::Value body) = 0;
    virtual Task<RecordsResult<void>> delete_record(std::string collection, std::string id) = 0;
    // One POST of every operation in order; the "body" of each answer entry (null without one), or
    // nothing when the answer is not a list.
    virtual Task<RecordsResult<std::vector<json::Value>>> batch_write(std::vector<BatchOp> ops) = 0;
};

using ChatRecordsHandle = std::shared_ptr<ChatRecords>;

// The records client in its chat records role.
ChatRecordsHandle chat_records(std::shared_ptr<PbClient> client);

// Indexes copies of the messages by cid (the empty text for none); a later message of a cid already
// there replaces it in that entry's place.
using MessagesByCid = std::vector<std::pair<std::string, json::Value>>;
void thread_items_collect(std::vector<json::Value> const& messages, MessagesByCid& index);
// Adds each message's cid text to the set.
void thread_rows_collect(std::vector<json::Value> const& messages, std::set<std::string>& cids);

}  // namespace palvenor::agent
