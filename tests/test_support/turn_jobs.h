#pragma once
// A turn's card calls over a real records client, as the host's jobs object makes them, and a capture
// of the agent host's log for tests that check its lines.
#include <mutex>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/turn/card_calls.h"
#include "test_support/host_log_tap.h"

namespace palvenor::test {

class PbTurnJobs final : public agent::TurnJobs {
public:
    explicit PbTurnJobs(std::shared_ptr<agent::PbClient> client) : m_client(std::move(client)) {}
    std::string billing = "";
    agent::Task<void> card_heartbeat(std::string card, std::string agent) override {
        co_await agent::card_heartbeat(*m_client, std::move(card), std::move(agent));
    }
    agent::Task<std::expected<json::Value, agent::CallStatus>> post_kickoff_permission(std::string kickoff,
                                                                                       json::Value body) override {
        co_return co_await agent::post_kickoff_permission(*m_client, std::move(kickoff), std::move(body));
    }
    agent::Task<void> dismiss_card_question(std::string card, std::string question) override {
        co_await agent::dismiss_card_question(*m_client, std::move(card), std::move(question));
    }
    agent::Task<void> teardown_task(std::string) override { co_return; }
    agent::Task<std::expected<void, agent::CallStatus>> report_task_usage(std::string card, json::Value record) override {
        co_return co_await agent::report_task_usage(*m_client, std::move(card), std::move(record));
    }
    agent::Task<std::string> billing_kind(std::string) override { co_return billing; }

private:
    std::shared_ptr<agent::PbClient> m_client;
};

// Every line the agent host logs from the first call on, kept for the test program's life.
class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture* capture = [] {
            auto* made = new LogCapture;
            HostLogTap::add([made](std::string_view line) {
                std::lock_guard lock(made->m_mutex);
                made->m_lines.emplace_back(line);
            });
            return made;
        }();
        return *capture;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace palvenor::test
