// palvenor-bench-task-setup: times task-run setup against a fake workspace on 127.0.0.1 with the SDK
// test agent as Claude's adapter, in a real git repository: a fresh setup (token checked, folder
// resolved, tools probed, a new session opened in the task's own worktree) beside a lane's next task
// (the same session, its worktree put on the next branch). The adapter is resident for both; the
// first round of each is left out. Prints the median of each and their ratio. The repository holds
// `files` committed files of about 2 KB each, 2,000 by default (a small project), which a fresh
// worktree checks out whole; with 0 it holds one empty commit.
//   palvenor-bench-task-setup <source folder> [rounds] [files]   (2 to 7, default 6; default 2000 files)
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/records.h"
#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/setup/lanes/settle.h"
#include "helper/agent-host/src/setup/task/run.h"
#include "platform/process.h"
#include "test_support/helper_services.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"

namespace fs = std::filesystem;
using namespace palvenor;
using namespace std::chrono_literals;

namespace {

bool git(fs::path const& dir, std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "init.defaultBranch=main"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto ran = platform::run(o, "", 60s);
    return ran && ran->status.success();
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: palvenor-bench-task-setup <source folder> [rounds] [files]\n");
        return 2;
    }
    fs::path const source = argv[1];
    // A lane serves 8 tasks: its first one and at most 7 timed ones.
    int const rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 6, 2, 7);
    int const files = std::max(argc > 3 ? std::atoi(argv[3]) : 2000, 0);
    auto const dir = fs::temp_directory_path() / fmt::format("palvenor-bench-task-setup-{}", ::getpid());
    fs::create_directories(dir / "shop");
    auto const repo = dir / "shop";
    for (int i = 0; i < files; ++i) {
        auto const file = repo / fmt::format("src{:02}", i % 50) / fmt::format("file{}.txt", i);
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (int line = 0; line < 40; ++line) out << fmt::format("line {} of file {} {}\n", line, i, std::string(30, 'x'));
    }
    if (!git(repo, {"init", "-q"}) || !git(repo, {"add", "--all"}) ||
        !git(repo, {"commit", "-q", "--allow-empty", "-m", "start"})) {
        std::fprintf(stderr, "git is needed\n");
        return 1;
    }
    auto const shim = dir / "claude-agent-acp";
    {
        auto node = platform::find_program("node");
        FILE* f = std::fopen(shim.c_str(), "w");
        std::fprintf(f, "#!/bin/sh\nexec '%s' '%s' \"$@\"\n", node ? node->c_str() : "node",
                     (source / "tests" / "fakes" / "acp_agent.mjs").c_str());
        std::fclose(f);
        fs::permissions(shim, fs::perms::owner_all);
    }

    fakes::RecordsApi api;
    api.start();
    api.set_user_agents("user-1", json::Value::parse(R"([{"id":"agent-1","agent_acp_brand":"claude"}])"));
    asio::io_context io;
    auto source_of_sessions = std::make_shared<test::TestSource>(api);
    auto records = test::run_async(io, agent::pb_connect(api.base_url(), source_of_sessions), 30s).value();
    auto services = std::make_shared<test::FakeHelperServices>();
    services->settings.workspace = api.base_url();
    services->settings.linked.claude = true;
    services->settings.clone_roots = {dir};
    services->settings.programs.claude_acp = shim.string();
    auto [tx, rx] = agent::AgentEvents::make();
    auto state = agent::new_agent_state(dir / "home", std::move(tx));
    state->services = services;
    auto host = agent::host_state_new(state, records, services);

    auto snapshot = [&](std::string const& card, bool lane) {
        agent::SessionSnapshot s;
        s.agent_id = "agent-1";
        s.card_id = card;
        s.chosen_folder = repo.string();
        s.brand = "claude";
        s.place_kind = "task";
        if (lane) s.lane_key = "bench||";
        return s;
    };
    auto timed = [&](agent::SessionSnapshot s) -> std::optional<std::pair<double, std::string>> {
        api.set_preamble(json::Value{{"preamble", "Bench."}, {"task", {{"key", s.card_id}, {"branch", "task/" + s.card_id}}}});
        auto const start = std::chrono::steady_clock::now();
        auto opened = test::run_async(io, agent::setup_task_run(*host, s, agent::Replay{}), 120s);
        double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!opened) {
            std::fprintf(stderr, "setup failed: %s: %s\n", opened.error().code.c_str(), opened.error().message.c_str());
            return std::nullopt;
        }
        return std::pair{ms, opened->session_id};
    };

    std::vector<double> fresh, warm;
    for (int i = 0; i <= rounds; ++i) {
        auto t = timed(snapshot(fmt::format("fresh-{}", i), false));
        if (!t) return 1;
        if (i > 0) fresh.push_back(t->first);
    }
    std::string session;
    for (int i = 0; i <= rounds; ++i) {
        auto s = snapshot(fmt::format("lane-{}", i), true);
        auto t = timed(s);
        if (!t) return 1;
        if (i > 0) warm.push_back(t->first);
        s.session_id = t->second;
        test::run_async(io, [](agent::HostState& h, agent::SessionSnapshot d) -> agent::Task<int> {
            co_await agent::settle_task_lane(h, std::move(d), true);
            co_return 0;
        }(*host, s), 120s);
        // In use a lane's next task comes after its agent's turn, seconds or minutes later. Without a
        // pause the lane's worktree would still be within the second git checked it out in, and git
        // would read every file again at each switch, as it does for files as new as its index.
        if (i == 0) {
            auto const made = std::time(nullptr);
            while (std::time(nullptr) <= made) std::this_thread::sleep_for(20ms);
        }
    }
    double const f = median_ms(fresh), w = median_ms(warm);
    std::printf("task setup, SDK test agent resident, %d rounds each (median), repository of %d files\n", rounds, files);
    std::printf("  fresh setup (own worktree, new session)  %8.1f ms\n", f);
    std::printf("  lane's next task (same session)          %8.1f ms\n", w);
    std::printf("  next task / fresh                        %8.2f (goal: at most 0.33)\n", f > 0 ? w / f : 0.0);
    test::run_async(io, [](agent::AgentStateHandle s) -> agent::Task<int> {
        co_await agent::stop_all_adapters(*s);
        co_return 0;
    }(state), 60s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
