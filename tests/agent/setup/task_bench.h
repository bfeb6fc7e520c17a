#pragma once
// A bench for task setup: the SDK test agent as Claude's adapter, the fake records API with a
// signed-in user whose agent "agent-1" runs on Claude, the records client over it, the helper's
// services with Claude linked, the host state with shortened waits, and a real git repository whose
// main checkout is the board's folder.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fakes/records.h"
#include "helper/agent-host/src/setup/state.h"
#include "test_support/git_repo.h"
#include "test_support/helper_services.h"
#include "test_support/session_source.h"
#include "tests/agent/adapters/adapter_fixture.h"

namespace palvenor::test {

// The host log lines since the last look, one text.
inline std::string log_text() {
    std::string out;
    for (auto const& line : HostLogs::get().take()) out += line + "\n";
    return out;
}

inline agent::TaskSetupLimits fast_task_limits() {
    agent::TaskSetupLimits l;
    l.lane_wait = std::chrono::seconds(2);
    l.lane_poll = std::chrono::milliseconds(50);
    l.token_check = std::chrono::milliseconds(5000);
    l.tools_probe = std::chrono::milliseconds(5000);
    l.tools_probe_pause = std::chrono::milliseconds(200);
    return l;
}

// Two modes and two models, "default" the current mode.
inline std::string const kAgentNew =
    R"({"modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Ask"},)"
    R"({"id":"acceptEdits","name":"Edits"},{"id":"bypassPermissions","name":"Bypass"}]},)"
    R"("models":{"currentModelId":"fable","availableModels":[{"modelId":"fable"},{"modelId":"opus"}]}})";

class TaskBench {
public:
    explicit TaskBench(std::map<std::string, std::string> cues = {{"ACP_TEST_NEW", kAgentNew}},
                       agent::AdapterLimits limits = fast_limits())
        : adapters(limits) {
        adapters.shim("claude-agent-acp", cues);
        // The bench finds programs in its own folder only: git goes there too.
        std::filesystem::create_symlink(git_program, adapters.bin() / "git");
        api.start();
        source = std::make_shared<TestSource>(api);
        using namespace std::chrono_literals;
        records = adapters.run(agent::pb_connect(api.base_url(), source, agent::PbLimits{.connect = 3000ms, .exchange = 10000ms}))
                      .value();
        services = std::make_shared<FakeHelperServices>();
        services->settings.workspace = api.base_url();
        services->settings.linked.claude = true;
        services->settings.clone_roots = {repo.root()};
        services->machine = "test-pc";
        host = agent::host_state_new(adapters.state, records, services, fast_task_limits());
        api.set_user_agents("user-1", json::Value::parse(R"([{"id":"agent-1","agent_acp_brand":"claude"}])"));
    }

    // A kickoff's snapshot on the board's folder, its lane "lane-a".
    agent::SessionSnapshot kickoff(std::string const& card) const {
        agent::SessionSnapshot s;
        s.agent_id = "agent-1";
        s.board_id = "board-1";
        s.card_id = card;
        s.chosen_folder = repo.main().string();
        s.brand = "claude";
        s.place_kind = "task";
        s.lane_key = "lane-a||";
        s.session_key = "chat-" + card;
        return s;
    }
    // The preamble answer names the card's task and branch.
    void task_answer(std::string const& card, std::string const& preamble = "Preamble.") {
        api.set_preamble(json::Value{{"preamble", preamble}, {"task", {{"key", card}, {"branch", "task/" + card}}}});
    }
    std::vector<fakes::LoggedRequest> log(std::string const& method, std::string const& path) const {
        std::vector<fakes::LoggedRequest> out;
        for (auto const& r : api.log())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }
    template <class T>
    T run(agent::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        return adapters.run(std::move(task), limit);
    }

    std::filesystem::path git_program = platform::find_program("git").value_or("/usr/bin/git");
    void run_void(agent::Task<void> task) {
        (void)run([](agent::Task<void> t) -> agent::Task<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)));
    }

    GitRepo repo{"shop"};
    AdapterBench adapters;
    fakes::RecordsApi api;
    std::shared_ptr<TestSource> source;
    std::shared_ptr<agent::PbClient> records;
    std::shared_ptr<FakeHelperServices> services;
    agent::HostStateHandle host;
};

}  // namespace palvenor::test
