// palvenor-bench-app-state: times the page's state answer over a helper home with five paired
// workspaces, each with its status file, as the page asks for it once a second.
//   palvenor-bench-app-state [rounds]      (default 2000; prints the mean, the median and the best answer)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/src/home/live_status.h"
#include "helper/src/home/status.h"
#include "test_support/paired_home.h"
#include "test_support/tray_app.h"
#include "tray/commands/state_answer.h"

int main(int argc, char** argv) {
    using namespace palvenor;
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    test::TrayApp app;
    ::setenv("XDG_CONFIG_HOME", (app.tmp.path() / "config").c_str(), 1);
    auto const now = helper::system_seconds().value_or(0);
    for (int i = 0; i < 5; ++i) {
        auto const folder = test::write_pairing(app.home, fmt::format("http://127.0.0.1:{}", 4300 + i), fmt::format("h-{}", i), "s");
        helper::Status status{.state = "online", .name = "Bench", .mode = "personal", .apps = {"Paint", "Notes"}, .updated = now};
        helper::write_status(folder, status);
    }
    std::size_t bytes = 0;
    double total = 0;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto const start = std::chrono::steady_clock::now();
        auto const answer = tray::app_state(app.app);
        double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bytes = answer.dump().size();
        total += ms;
        times.push_back(ms);
    }
    double const first = times.front();
    std::sort(times.begin(), times.end());
    std::printf("app_state over 5 paired workspaces, %d answers of %zu bytes\n", rounds, bytes);
    std::printf("  mean    %.3f ms\n  median  %.3f ms   (goal: under 2 ms)\n  best    %.3f ms\n  first   %.3f ms\n",
                total / rounds, times[times.size() / 2], times.front(), first);
    return 0;
}
