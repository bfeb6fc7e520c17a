/*
 * Splits the relay's job calls in two: reading a thread and patching threads or messages go
 * through the records client, while the rest answer at once from public fields or with fixed
 * values. The calls that reach the client are coroutines that pass its errors on unchanged, so a
 * test sees the failures the fake API produces. The fields are read without a lock when a call
 * runs, so set them before the relay can ask.
 */
#pragma once
// The host's record jobs for relay tests: the record calls over a real records client (against the
// fake records API), the local lookups from fields the test sets. Calls the relay does not make yet
// answer an error.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/agent-host/src/host/jobs.h"

namespace palvenor::test {

class PbHostJobs : public agent::HostJobs {
public:
    // The null default suits tests that stay with the local answers; the thread and patch calls
    // dereference the client and need a real one.
    explicit PbHostJobs(std::shared_ptr<agent::PbClient> client = nullptr) : m_client(std::move(client)) {}

    json::Value switches = json::Value::object();
    std::map<std::string, std::vector<std::string>> models;
    std::vector<json::Value> agents;  // what user_agents answers
    bool agents_fail = false;

    // The id comes by value, so the coroutine's own frame holds it across suspension, whatever the
    // caller does with its string.
    agent::Task<agent::PbResult> thread_record(std::string id) override {
        co_return co_await agent::pb_get(*m_client, "ai_chat_sessions", std::move(id), "id,backend,relay_seen");
    }
    agent::Task<agent::PbResult> message_record(std::string) override { co_return unused(); }
    agent::Task<std::expected<void, agent::PbError>> patch_thread(std::string id, json::Value body) override {
        auto done = co_await agent::pb_update(*m_client, "ai_chat_sessions", std::move(id), std::move(body));
        // Only the error is carried over; what a successful update answers is dropped, as the
        // caller expects no value.
        if (!done) co_return std::unexpected(done.error());
        co_return std::expected<void, agent::PbError>{};
    }
    agent::Task<agent::PbResult> card_record(std::string) override { co_return unused(); }
    agent::Task<std::string> board_repo_remote(std::string) override { co_return std::string(); }
    agent::Task<agent::PbResult> claim_kickoff(std::string, std::string) override { co_return unused(); }
    agent::Task<std::expected<void, agent::PbError>> defer_kickoff(std::string, std::string) override {
        co_return std::unexpected(unused().error());
    }
    agent::Task<std::expected<agent::Records, agent::PbError>> my_kickoffs() override {
        co_return std::unexpected(unused().error());
    }
    agent::Task<std::expected<agent::ThreadList, agent::PbError>> recent_threads(std::string) override {
        co_return std::unexpected(unused().error());
    }
    agent::Task<std::expected<agent::Records, agent::PbError>> recent_messages(std::string, std::string) override {
        co_return std::unexpected(unused().error());
    }
    agent::Task<std::expected<agent::Records, Error>> user_agents() override {
        // The flag wins over the list, so a test can fail one call and clear the flag to get the
        // same agents again.
        if (agents_fail) co_return fail("agent list failed: test");
        co_return agents;
    }
    agent::Task<agent::Records> live_desktops() override { co_return agent::Records{}; }
    agent::Task<agent::Records> listed_desktops() override { co_return agent::Records{}; }
    json::Value brand_switches() override { return switches; }
    std::string own_helper_id() override { return {}; }
    std::vector<std::string> models_of_brand(std::string brand) override {
        // Uses find, since indexing would add an empty entry for each unknown brand. A brand that
        // is not set answers an empty list, not an error.
        auto it = models.find(brand);
        return it == models.end() ? std::vector<std::string>{} : it->second;
    }
    agent::Task<std::expected<std::string, Error>> stage_attachments(std::string, std::string,
                                                                     std::string) override {
        co_return fail("not used here");
    }
    agent::Task<std::optional<std::filesystem::path>> task_folder(std::string, std::string) override {
        co_return std::nullopt;
    }
    agent::Task<std::expected<void, agent::PbError>> answer_change(std::string, json::Value) override {
        co_return std::unexpected(unused().error());
    }
    agent::Task<std::expected<void, agent::PbError>> patch_message(std::string id, json::Value body) override {
        auto done = co_await agent::pb_update(*m_client, "ai_chat_messages", std::move(id), std::move(body));
        if (!done) co_return std::unexpected(done.error());
        co_return std::expected<void, agent::PbError>{};
    }

    agent::Task<std::expected<void, agent::PbError>> patch_messages(
        std::vector<std::pair<std::string, json::Value>> updates) override {
        // All updates travel in one batch call, in the order given: two pairs become two
        // operations and a single result, so an error stands for the whole batch. Ids and bodies
        // are moved out of the by-value parameter.
        std::vector<agent::BatchOp> ops;
        for (auto& [id, body] : updates) ops.emplace_back(agent::BatchUpdate{"ai_chat_messages", std::move(id), std::move(body)});
        auto done = co_await agent::pb_batch(*m_client, std::move(ops));
        if (!done) co_return std::unexpected(done.error());
        co_return std::expected<void, agent::PbError>{};
    }

private:
    // Calls that answer a PbResult return this whole; those with another value type take its error
    // and wrap it again.
    static agent::PbResult unused() { return std::unexpected(agent::PbError{"not used here", 0, {}}); }
    // Shared with the test. The coroutines reach it through this object, which must outlive their
    // tasks.
    std::shared_ptr<agent::PbClient> m_client;
};

}  // namespace palvenor::test
