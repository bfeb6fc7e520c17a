// palvenor-bench-tray-rows: the time of the rows the tray window asks for once a second, one
// `workspace_row` for each of 20 paired workspaces (each with its config.json and a status.json with
// jobs and apps), against a goal of under 2 ms for all of them.
//   palvenor-bench-tray-rows [workspaces] [rounds]      (defaults 20 and 500)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/status.h"
#include "helper/src/link/runner_set.h"
#include "platform/files.h"
#include "tray/commands/rows.h"
#include "tray/core/state.h"

namespace fs = std::filesystem;
using namespace palvenor;

namespace {

// A status as a busy runner writes it: a few apps, actions, roots and the recent jobs.
helper::Status busy_status(std::string const& address) {
    helper::Status s;
    s.state = "online";
    s.name = "Desk";
    s.mode = "personal";
    s.workspace = address;
    s.version = "1.0.0";
    for (int i = 0; i < 12; ++i) {
        s.apps.push_back(fmt::format("app-{}", i));
        s.app_list.push_back({fmt::format("app-{}", i), fmt::format("App {}", i), fmt::format("/usr/bin/app-{}", i),
                              "found", std::string(32, 'a')});
    }
    for (int i = 0; i < 8; ++i) s.actions.push_back(fmt::format("action-{}.py", i));
    s.roots = {"/home/desk/projects", "/srv/data"};
    for (int i = 0; i < 20; ++i)
        s.jobs.push_back({fmt::format("job-{}", i), fmt::format("Job number {}", i), i % 3 ? "done" : "failed",
                          "someone@example.com", 1'700'000'000u + static_cast<unsigned>(i), i % 3 ? "" : "it broke"});
    s.pid = 4242;
    s.updated = helper::unix_now();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int const count = argc > 1 ? std::atoi(argv[1]) : 20;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 500;
    auto const home = fs::temp_directory_path() / fmt::format("palvenor-bench-rows-{}", ::getpid());
    for (int i = 0; i < count; ++i) {
        auto const address = fmt::format("https://team-{}.example.com", i);
        auto const dir = helper::workspace_dir(home, address);
        fs::create_directories(dir.dir);
        helper::Config config;
        config.workspace = address;
        config.helper_id = fmt::format("helper-{}", i);
        config.name = "Desk";
        config.mode = i % 2 ? "shared" : "personal";
        config.secret_store = "file";
        if (!helper::save_config(dir.dir, config) || !helper::write_status(dir.dir, busy_status(address))) {
            std::fprintf(stderr, "could not write the workspaces under %s\n", home.c_str());
            return 1;
        }
    }
    tray::AppState state{.home = home,
                         .hostname = "Desk",
                         .run = helper::new_run_context(home, helper::ServeMode::all, std::nullopt, {})};
    auto const paired = helper::paired_workspaces(home);   // app_state lists them once per answer

    std::vector<double> took;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto const start = std::chrono::steady_clock::now();
        for (auto const& p : paired) bytes += tray::workspace_row(state, p.dir, p.config).size();
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    fs::remove_all(home);
    std::printf("workspace_row for %zu paired workspaces, %d rounds (%zu members in all)\n", paired.size(), rounds, bytes);
    std::printf("  best    %.3f ms\n  median  %.3f ms\n  p99     %.3f ms   (goal: under 2 ms)\n", took.front(),
                took[took.size() / 2], took[took.size() * 99 / 100]);
    return took[took.size() / 2] < 2.0 ? 0 : 1;
}
