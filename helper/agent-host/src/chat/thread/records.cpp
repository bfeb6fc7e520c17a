/*
 * Carries out the chat threads' record operations by passing them to the workspace client, and
 * gathers message lists by cid. The adapter fixes the collection, order and paging of the two
 * listing calls and hands the other calls on with their arguments unchanged. Results and errors
 * come back as the client gives them, with no retry or caching here. The two collectors add to a
 * container the caller owns, so several lists can be gathered by repeated calls.
 */
#include "helper/agent-host/src/chat/thread/records.h"

#include <algorithm>

#include "helper/agent-host/src/chat/thread/store.h"

namespace palvenor::agent {

namespace {

// Holds a share of the client, so the client lives at least as long as this object.
class PbChatRecords final : public ChatRecords {
public:
    explicit PbChatRecords(std::shared_ptr<PbClient> client) : m_client(std::move(client)) {}

    Task<RecordsResult<std::vector<json::Value>>> recent_sessions(std::string filter) override {
        // Sessions with equal last_active are ordered by creation, newest first, which decides who
        // makes it onto the single page read.
        ListQuery query{.filter = std::move(filter), .sort = "-last_active,-created"};
        co_return co_await pb_list(*m_client, std::string(kSessionsCollection), std::move(query), 1,
                                   kRecentSessionsPage);
    }

    Task<RecordsResult<std::vector<json::Value>>> session_messages(std::string session_id) override {
        // The id goes in through the filter binder rather than by joining texts. Messages sharing
        // a seq fall back to their creation order.
        ListQuery query{.filter = pb_bind_filter("session = {:s}", {{"s", session_id}}), .sort = "seq,created"};
        co_return co_await pb_list_all(*m_client, std::string(kMessagesCollection), std::move(query));
    }

    Task<RecordsResult<json::Value>> read_record(std::string collection, std::string id, std::string fields) override {
        co_return co_await pb_get(*m_client, std::move(collection), std::move(id), std::move(fields));
    }

    Task<RecordsResult<json::Value>> create_record(std::string collection, json::Value body) override {
        co_return co_await pb_create(*m_client, std::move(collection), std::move(body));
    }

    Task<RecordsResult<json::Value>> update_record(std::string collection, std::string id,
                                                   json::Value body) override {
        co_return co_await pb_update(*m_client, std::move(collection), std::move(id), std::move(body));
    }

    Task<RecordsResult<void>> delete_record(std::string collection, std::string id) override {
        co_return co_await pb_delete(*m_client, std::move(collection), std::move(id));
    }

    Task<RecordsResult<std::vector<json::Value>>> batch_write(std::vector<BatchOp> ops) override {
        co_return co_await pb_batch(*m_client, std::move(ops));
    }

private:
    std::shared_ptr<PbClient> m_client;
};

}  // namespace

ChatRecordsHandle chat_records(std::shared_ptr<PbClient> client) {
    return std::make_shared<PbChatRecords>(std::move(client));
}

void thread_items_collect(std::vector<json::Value> const& messages, MessagesByCid& index) {
    for (auto const& message : messages) {
        auto cid = message_cid(message);
        // A linear search over a vector keeps first-seen order, which a map would lose. Collecting
        // cids a, b and then a newer a leaves a, b with the newer a in first place. The cost grows
        // with the square of the message count.
        auto it = std::ranges::find_if(index, [&](auto const& entry) { return entry.first == cid; });
        if (it != index.end()) it->second = message;
        else index.emplace_back(std::move(cid), message);
    }
}

void thread_rows_collect(std::vector<json::Value> const& messages, std::set<std::string>& cids) {
    // Messages without a text cid add the empty text to the set, once however many there are.
    for (auto const& message : messages) cids.insert(message_cid(message));
}

}  // namespace palvenor::agent
