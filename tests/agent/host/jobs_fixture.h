#pragma once
// The host's jobs over a real records client and the fake records API, with the helper's services,
// an agent state whose session table the test fills, and a capture of the host's log.
#include <chrono>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/host/jobs.h"
#include "test_support/helper_services.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/session_source.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_jobs.h"

namespace palvenor::test {

using namespace std::chrono_literals;

struct ClosingAgent : StubSessionAgent {
    std::vector<std::string> closed;
    agent::Task<void> close_session(std::string id) override {
        closed.push_back(id);
        co_return;
    }
};

struct JobsBench {
    fakes::RecordsApi api;
    int port = api.start();
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>(api);
    asio::io_context io;
    std::shared_ptr<agent::PbClient> client =
        run_async(io, agent::pb_connect(api.base_url(), source, agent::PbLimits{.connect = 2000ms, .exchange = 20000ms}))
            .value();
    std::shared_ptr<FakeHelperServices> services = std::make_shared<FakeHelperServices>();
    std::shared_ptr<agent::BrandModelTable> models = std::make_shared<agent::BrandModelTable>();
    std::shared_ptr<ClosingAgent> closer = std::make_shared<ClosingAgent>();
    TempDir dir;
    agent::AgentStateHandle agents;
    std::shared_ptr<agent::PresencePublisher> presence;
    std::shared_ptr<agent::JobsHandler> jobs;

    explicit JobsBench(agent::StagingLimits staging = {}) {
        auto [tx, rx] = agent::AgentEvents::make();
        events = std::move(rx);
        agents = agent::new_agent_state(dir.path() / "home", std::move(tx));
        // The presence is read afresh on every ask: tests change it between the passes they run.
        presence = agent::presence_publisher_new(agent::pb_presence_source(client), "c-here", "Laptop", "helper", "h-1",
                                                 agent::PresenceLimits{.cache = std::chrono::milliseconds(0)});
        services->settings.workspace = api.base_url();
        jobs = agent::host_jobs_new({.client = client,
                                     .settings = services,
                                     .presence = presence,
                                     .setup = models,
                                     .agents = agents,
                                     .session_agent = closer,
                                     .staging = staging});
        LogCapture::get().clear();
    }

    template <class T>
    T run(agent::Task<T> task, std::chrono::milliseconds limit = 30'000ms) {
        return run_async(io, std::move(task), limit);
    }

    // A session whose working folder is `cwd`.
    void add_session(std::string const& id, std::filesystem::path const& cwd) {
        agent::AdapterSession session;
        session.session_id = id;
        session.acp_session_id = id;
        session.cwd = cwd;
        agents->adapter_table.sessions[id] = session;
    }

    agent::AgentEvents::Receiver events;
};

}  // namespace palvenor::test
